# The native libraries quorvex links, as targets: OpenSSL::SSL and OpenSSL::Crypto, quorvex_libcurl,
# quorvex_zstd and quorvex_idn2.
#
# By default the lean static builds that scripts/lean_deps.sh puts into build/deps/lean: OpenSSL,
# zstd, nghttp2, libidn2 and libcurl from Debian's sources, each with only what quorvex uses. The
# development build, the C++ tests, the sanitizer builds and the release wheel all link these same
# libraries. QUORVEX_DEPS_PREFIX names another such installation; without one (a source build from
# the sdist on a machine that has not run lean_deps.sh) the system's libraries are used instead,
# found through pkg-config and CMake's FindOpenSSL.
if(NOT DEFINED QUORVEX_DEPS_PREFIX AND EXISTS "${PROJECT_SOURCE_DIR}/build/deps/lean/lib/libcurl.a")
  set(QUORVEX_DEPS_PREFIX "${PROJECT_SOURCE_DIR}/build/deps/lean")
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
add_library(quorvex_libcurl INTERFACE)
add_library(quorvex_zstd INTERFACE)
add_library(quorvex_idn2 INTERFACE)

if(QUORVEX_DEPS_PREFIX)
  set(prefix "${QUORVEX_DEPS_PREFIX}")
  foreach(lib ssl crypto curl nghttp2 zstd idn2)
    if(NOT EXISTS "${prefix}/lib/lib${lib}.a")
      message(FATAL_ERROR "QUORVEX_DEPS_PREFIX=${prefix} holds no lib/lib${lib}.a (run scripts/lean_deps.sh)")
    endif()
  endforeach()
  message(STATUS "native libraries: the lean static builds in ${prefix}")
  # Named outright (as plain variables, which FindOpenSSL's searches take as their answers without
  # caching them), so that it can never settle on the system's headers or libraries.
  set(OPENSSL_ROOT_DIR "${prefix}")
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(OPENSSL_INCLUDE_DIR "${prefix}/include")
  set(OPENSSL_SSL_LIBRARY "${prefix}/lib/libssl.a")
  set(OPENSSL_CRYPTO_LIBRARY "${prefix}/lib/libcrypto.a")
  find_package(OpenSSL 3 REQUIRED)

  # Imported static libraries, so that each one's dependencies come after it on the link line.
  # One include folder holds every library's headers; SYSTEM puts it before /usr/include.
  foreach(lib curl nghttp2 zstd idn2)
    add_library(quorvex_lean_${lib} STATIC IMPORTED)
    set_target_properties(quorvex_lean_${lib} PROPERTIES IMPORTED_LOCATION "${prefix}/lib/lib${lib}.a")
    target_include_directories(quorvex_lean_${lib} SYSTEM INTERFACE "${prefix}/include")
  endforeach()
  target_link_libraries(quorvex_lean_curl INTERFACE quorvex_lean_nghttp2 quorvex_lean_zstd
    OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  target_compile_definitions(quorvex_lean_curl INTERFACE CURL_STATICLIB)
  target_link_libraries(quorvex_libcurl INTERFACE quorvex_lean_curl)
  target_link_libraries(quorvex_zstd INTERFACE quorvex_lean_zstd)
  target_link_libraries(quorvex_idn2 INTERFACE quorvex_lean_idn2)
  unset(prefix)
else()
  message(STATUS "native libraries: the system's (pkg-config)")
  find_package(OpenSSL 3 REQUIRED)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
  pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
  target_link_libraries(quorvex_libcurl INTERFACE PkgConfig::CURL)
  target_link_libraries(quorvex_zstd INTERFACE PkgConfig::ZSTD)
  target_link_libraries(quorvex_idn2 INTERFACE PkgConfig::IDN2)
endif()
