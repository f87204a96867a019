# The backend's option table on its own, for the backend, its unit tests and
# the option fuzz target (which builds without the rest of the backend).
add_library(zarv_sane_options STATIC ${CMAKE_CURRENT_LIST_DIR}/options.cpp)
target_include_directories(zarv_sane_options PUBLIC ${CMAKE_CURRENT_LIST_DIR})
set_target_properties(zarv_sane_options PROPERTIES POSITION_INDEPENDENT_CODE ON)
