# The account tests drive the container that owns the account work.
list(APPEND SUITE_LIBS orvek_container)
