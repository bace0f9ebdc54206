# The loopback test servant, in its binary and HTTP-carried envelope modes.
include(${CMAKE_CURRENT_LIST_DIR}/rpc_client.cmake)
