# A library's files are compiled a few at a time as one unit (a unity
# build): the standard and third-party headers that each of them includes
# are parsed once per batch instead of once per file, which halves the time
# of a clean build. So names local to a file (anonymous namespaces, statics,
# macros) must not clash with those of the other files of its folder.
# -DTAVEX_UNITY=OFF compiles file by file, for quicker rebuilds of one file.
option(TAVEX_UNITY "Compile the files of each library in batches" ON)

# tavex_folder_library(<target> [DEPS ...] [PRIVATE_DEPS ...]): a static
# library of every .cpp in the calling folder (not its sub-folders), so new
# files need no CMake edit. PRIVATE_DEPS are what only its .cpp files include.
function(tavex_folder_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
    target_link_libraries(${target} PRIVATE ${ARG_PRIVATE_DEPS})
    # Batches of at most eight files, of even sizes.
    list(LENGTH srcs n)
    math(EXPR batches "(${n} + 7) / 8")
    math(EXPR batch_size "(${n} + ${batches} - 1) / ${batches}")
    set_target_properties(${target} PROPERTIES UNITY_BUILD ${TAVEX_UNITY} UNITY_BUILD_BATCH_SIZE ${batch_size})
    if(TAVEX_UNITY)
      # GCC takes the files of a batch for headers, and a class of a file
      # with a member of the file's own anonymous types for a header's class.
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# tavex_without_sanitizers(): the calling folder's targets are built without
# the build's sanitizers: libraries that programs built without them load,
# or that are preloaded ahead of a sanitizer's runtime.
function(tavex_without_sanitizers)
  foreach(kind COMPILE_OPTIONS LINK_OPTIONS)
    get_directory_property(opts ${kind})
    list(FILTER opts EXCLUDE REGEX "^-fsanitize")
    set_directory_properties(PROPERTIES ${kind} "${opts}")
  endforeach()
endfunction()

# tavex_test_folder(<name> [BASELINE_TOO] [DEPS ...] [SOURCES ...]): one
# GoogleTest binary from every *_test.cpp in the calling folder (and SOURCES,
# e.g. a test environment); each test case becomes a ctest test. BASELINE_TOO
# runs every case a second time, named "baseline.<case>", with the baseline
# kernels where the machine has vector ones (dsp/simd_dispatch.h). Other
# processors have only the baseline kernels: their cases run once.
function(tavex_test_folder name)
  cmake_parse_arguments(ARG "BASELINE_TOO" "" "DEPS;SOURCES" ${ARGN})
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(ARG_BASELINE_TOO FALSE)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TAVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TAVEX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "TAVEX_BIN=$<TARGET_FILE:tavex>")
  if(ARG_BASELINE_TOO)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "baseline."
      TEST_LIST ${name}_BASELINE_TESTS
      PROPERTIES TIMEOUT 300 ENVIRONMENT "TAVEX_KERNELS=baseline")
  endif()
  if(TAVEX_TEST_ENV OR ARG_BASELINE_TOO)
    # Discovery splits a property value that is a list: the whole environment
    # is set once ctest has read the discovered tests.
    set(env "TAVEX_BIN=$<TARGET_FILE:tavex>" ${TAVEX_TEST_ENV})
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake")
    file(GENERATE OUTPUT "${script}" CONTENT
      "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES ENVIRONMENT \"${env}\")\nendforeach()\nforeach(t IN LISTS ${name}_BASELINE_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES ENVIRONMENT \"${env};TAVEX_KERNELS=baseline\")\nendforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()

# tavex_bench(<name> <sources...> DEPS ...): a Google Benchmark program,
# naming the versions of the peer libraries it loads.
function(tavex_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} PkgConfig::BENCHMARK tavex_bench_versions)
endfunction()

# What the program links: the libraries it names, each bringing the ones
# below it. No folder library links one above it.
function(tavex_all_target)
  add_library(tavex_all INTERFACE)
  target_link_libraries(tavex_all INTERFACE tavex_objects tavex_plugins tavex_web tavex_system tavex_js)
endfunction()

# tavex_bench_folder(DEPS ...): one benchmark program per .cpp in the folder,
# named bench_<file>.
function(tavex_bench_folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    tavex_bench(bench_${stem} ${src} DEPS ${ARG_DEPS})
  endforeach()
endfunction()

# tavex_pytest_folder(): every test_*.py in the calling folder becomes a ctest
# test run by Debian's Python against the built program.
function(tavex_pytest_folder)
  cmake_parse_arguments(ARG "" "" "LABELS;LOCK" ${ARGN})
  file(GLOB pys CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.py)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" rel "${rel}")
  foreach(py ${pys})
    get_filename_component(stem ${py} NAME_WE)
    set(name "py_${rel}_${stem}")
    # Loaded as a plug-in, tavexrun starts every program built for another
    # processor through the emulator, also in tests that never import it.
    add_test(NAME ${name}
      COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider -p tavexrun ${py}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set(env "TAVEX_BIN=$<TARGET_FILE:tavex>" "PYTHONPATH=${PROJECT_SOURCE_DIR}/tests" PYTHONDONTWRITEBYTECODE=1
      ${TAVEX_TEST_ENV})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 ENVIRONMENT "${env}")
    if(ARG_LOCK)
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${ARG_LOCK})
    endif()
  endforeach()
endfunction()
