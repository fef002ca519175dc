qv_benchmark(librarymodel SOURCES ${CMAKE_CURRENT_LIST_DIR}/librarymodel.cpp DEPS qv_library_model Qt6::Core)
