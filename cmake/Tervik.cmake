# Shared dependency lookup and target helpers.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
if(NOT TERVIK_FUZZ AND NOT WIN32)
  pkg_check_modules(LIBNL REQUIRED IMPORTED_TARGET libnl-3.0 libnl-route-3.0)
  pkg_check_modules(SYSTEMD IMPORTED_TARGET libsystemd)
endif()

if(WIN32)
  # Windows 10 APIs; windows.h without min/max macros and without the old winsock.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
  # Static curl (cmake/mingw-w64.cmake): its header needs CURL_STATICLIB and the library its own
  # dependencies, which FindCURL does not know.
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
    PkgConfig::CARES OpenSSL::SSL OpenSSL::Crypto ws2_32 iphlpapi crypt32 bcrypt advapi32 winmm)
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt user32)
  set_property(TARGET PkgConfig::CARES APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 advapi32 iphlpapi)
endif()

# gcc 12 counts members a C++20 designated initializer leaves to their defaults as missing.
set(TERVIK_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(TERVIK_WERROR)
  list(APPEND TERVIK_WARNINGS -Werror)
endif()

if(TERVIK_TSA)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TERVIK_TSA needs clang (CMAKE_CXX_COMPILER=clang++)")
  endif()
  list(APPEND TERVIK_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()

if(TERVIK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TERVIK_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++)")
  endif()
  set(TERVIK_TESTS OFF)
  set(TERVIK_BENCH OFF)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()

# Hardening of every program, as Debian builds its packages: stack protector, fortified libc calls
# (they need optimisation, so Debug builds go without), and on Linux full RELRO with immediate
# binding, so the relocations are read-only before main runs. Debian's compilers make position
# independent executables by default; mingw gets the PE counterparts: ASLR with 64-bit entropy and
# a non-executable data section. The fuzz builds keep the sanitizers' own view of memory.
if(NOT TERVIK_FUZZ)
  add_compile_options(-fstack-protector-strong)
  if(WIN32)
    # mingw's stack protector lives in libssp, which the driver only links when told at link time.
    add_link_options(-fstack-protector-strong LINKER:--dynamicbase LINKER:--nxcompat LINKER:--high-entropy-va)
  else()
    add_compile_options(-U_FORTIFY_SOURCE $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
    add_link_options(LINKER:-z,relro LINKER:-z,now)
  endif()
endif()

if(TERVIK_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(TERVIK_BENCH)
  find_package(benchmark REQUIRED)
endif()

# tervik_platform_sources(var): drops from the list var the *_linux.cpp files when not on Linux and the
# *_windows.cpp files when not on Windows.
function(tervik_platform_sources var)
  set(out "")
  foreach(f ${${var}})
    get_filename_component(n ${f} NAME_WE)
    if(n MATCHES "_linux$" AND NOT (UNIX AND NOT APPLE))
    elseif(n MATCHES "_windows$" AND NOT WIN32)
    else()
      list(APPEND out ${f})
    endif()
  endforeach()
  set(${var} ${out} PARENT_SCOPE)
endfunction()

# tervik_library(name SOURCES ... DEPS ...)
function(tervik_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TERVIK_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# tervik_test(name SOURCES ... DEPS ... [LABELS ...]): one GoogleTest program registered with CTest.
function(tervik_test name)
  if(NOT TERVIK_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS;LOCK" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TERVIK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} PkgConfig::HTTPLIB GTest::gmock GTest::gtest_main Threads::Threads)
  set(props ENVIRONMENT "TERVIK_TEST_BIN=${CMAKE_BINARY_DIR}")
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  # Tests that share one system-wide thing (wine's service manager, say) never run beside each other.
  if(A_LOCK)
    list(APPEND props RESOURCE_LOCK "${A_LOCK}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# tervik_fuzz(name SOURCES ... DEPS ...): a libFuzzer target, built only in fuzz builds, into
# build/fuzz/<name>. Names start with fuzz_; seeds live in client/<package>/fuzz/<name>/ when present.
function(tervik_fuzz name)
  if(NOT TERVIK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TERVIK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

# tervik_bench(name SOURCES ... DEPS ...): a Google Benchmark program; never run by CI.
function(tervik_bench name)
  if(NOT TERVIK_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TERVIK_WARNINGS})
  if(TERVIK_TESTS)
    target_link_libraries(${name} PRIVATE PkgConfig::HTTPLIB)
  endif()
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# tervik_package(name DEPS ... [TEST_DEPS ...]): one package folder by file-name convention, so that
# adding a file needs no CMake edit:
#   *.cpp                  the static library `name`
#   *_linux.cpp            only on Linux; *_windows.cpp only on Windows
#   *_test.cpp             one test program each (name_<file>, also its tests' label), linked with
#                          the library, the test kit and any *_testutil.cpp of the folder;
#                          *_linux_test.cpp only on Linux, *_windows_test.cpp only on Windows
# LOCKS pairs a test file's name (without .cpp) with a resource lock its cases hold while they run.
# LINUX_ONLY names (file names without .cpp) of the folder that are built only on Linux although
# their names carry no suffix: tests and test helpers bound to namespaces, netlink, nft, fork, Unix
# sockets or systemd, kept under their names so the Linux targets stay as they are.
#   fuzz_*.cpp             one libFuzzer target each (fuzz builds only)
#   bench_*.cpp            one benchmark program each
#   main.cpp, *_main.cpp   left out: programs are declared by the folder's own CMakeLists
function(tervik_package name)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS;LINUX_ONLY;LOCKS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(linux_host OFF)
  if(UNIX AND NOT APPLE)
    set(linux_host ON)
  endif()
  set(lib "")
  set(tests "")
  set(fuzzers "")
  set(benches "")
  set(testutil "")
  foreach(f ${srcs})
    get_filename_component(n ${f} NAME_WE)
    if(NOT linux_host AND (n MATCHES "_linux(_test|_testutil)?$" OR n IN_LIST A_LINUX_ONLY))
    elseif(NOT WIN32 AND n MATCHES "_windows(_test|_testutil)?$")
    elseif(n MATCHES "_test$")
      list(APPEND tests ${f})
    elseif(n MATCHES "_testutil$")
      list(APPEND testutil ${f})
    elseif(n MATCHES "^fuzz_")
      list(APPEND fuzzers ${f})
    elseif(n MATCHES "^bench_")
      list(APPEND benches ${f})
    elseif(n STREQUAL "main" OR n MATCHES "_main$")
    else()
      list(APPEND lib ${f})
    endif()
  endforeach()
  tervik_library(${name} SOURCES ${lib} DEPS ${A_DEPS})
  if(TERVIK_TESTS AND testutil)
    add_library(${name}_testutil STATIC ${testutil})
    target_include_directories(${name}_testutil PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name}_testutil PRIVATE ${TERVIK_WARNINGS})
    target_link_libraries(${name}_testutil PUBLIC ${name} tervik_testkit ${A_TEST_DEPS}
      PkgConfig::HTTPLIB GTest::gmock GTest::gtest)
    set(testutil ${name}_testutil)
  else()
    set(testutil "")
  endif()
  foreach(f ${tests})
    get_filename_component(n ${f} NAME_WE)
    set(lock "")
    list(FIND A_LOCKS ${n} at)
    if(at GREATER_EQUAL 0)
      math(EXPR at "${at} + 1")
      list(GET A_LOCKS ${at} lock)
    endif()
    # The program's name is its tests' label, so a job can pick programs (ctest -L); scripts/sanitize.sh
    # does.
    tervik_test(${name}_${n} SOURCES ${f} DEPS ${name} ${testutil} tervik_testkit ${A_TEST_DEPS} LOCK ${lock}
      LABELS ${name}_${n})
  endforeach()
  foreach(f ${fuzzers})
    get_filename_component(n ${f} NAME_WE)
    tervik_fuzz(${n} SOURCES ${f} DEPS ${name})
  endforeach()
  foreach(f ${benches})
    get_filename_component(n ${f} NAME_WE)
    tervik_bench(${n} SOURCES ${f} DEPS ${name} ${testutil} ${A_TEST_DEPS})
    if(TERVIK_TESTS AND TARGET ${n})
      target_link_libraries(${n} PRIVATE tervik_testkit)
    endif()
  endforeach()
endfunction()
