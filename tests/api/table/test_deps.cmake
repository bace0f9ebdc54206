# Timestamp cells print as local times: pin the zone with the framework tests' Shanghai environment.
target_sources(${test_target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/framework/util/tz_environment.cpp)
