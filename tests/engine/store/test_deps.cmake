# The concurrency tests run writers and loaders on several threads over one database.
set(test_threads ON)
