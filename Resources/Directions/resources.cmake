# The design-direction catalogue (directions.json, written by make-catalog.py), embedded as
# directionsCatalog.
orvek_embed(orvek_resources directionsCatalog "${CMAKE_CURRENT_LIST_DIR}/directions.json")
