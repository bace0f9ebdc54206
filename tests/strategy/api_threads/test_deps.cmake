# The service pushes on its own thread while the loop runs the analyzer and another thread exits.
set(test_threads ON)
