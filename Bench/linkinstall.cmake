# The link install benchmark serves its package from the local service in-process.
target_link_libraries(orvek_bench PRIVATE orvek_local_service)
