# libcurl for the HTTP client, as the target quorvex_libcurl.
#
# By default the lean static libcurl that scripts/lean_curl.sh builds into build/deps/libcurl: HTTP
# and HTTPS only, with HTTP/2 (nghttp2), OpenSSL and zstd. The development build, the tests and the
# release wheel link that same library. QUORVEX_CURL_PREFIX names another such installation; without
# one (a source build from the sdist, say) the system's libcurl is found through pkg-config.
if(NOT DEFINED QUORVEX_CURL_PREFIX AND EXISTS "${PROJECT_SOURCE_DIR}/build/deps/libcurl/lib/libcurl.a")
  set(QUORVEX_CURL_PREFIX "${PROJECT_SOURCE_DIR}/build/deps/libcurl")
endif()

find_package(PkgConfig REQUIRED)
add_library(quorvex_libcurl INTERFACE)
if(QUORVEX_CURL_PREFIX)
  if(NOT EXISTS "${QUORVEX_CURL_PREFIX}/lib/libcurl.a")
    message(FATAL_ERROR "QUORVEX_CURL_PREFIX=${QUORVEX_CURL_PREFIX} holds no lib/libcurl.a (run scripts/lean_curl.sh)")
  endif()
  message(STATUS "libcurl: the lean static build in ${QUORVEX_CURL_PREFIX}")
  find_package(OpenSSL REQUIRED)
  find_package(Threads REQUIRED)
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
  pkg_check_modules(CURL_ZSTD REQUIRED IMPORTED_TARGET libzstd)
  target_include_directories(quorvex_libcurl SYSTEM INTERFACE "${QUORVEX_CURL_PREFIX}/include")
  target_compile_definitions(quorvex_libcurl INTERFACE CURL_STATICLIB)
  target_link_libraries(quorvex_libcurl INTERFACE "${QUORVEX_CURL_PREFIX}/lib/libcurl.a"
    OpenSSL::SSL OpenSSL::Crypto PkgConfig::NGHTTP2 PkgConfig::CURL_ZSTD Threads::Threads)
else()
  message(STATUS "libcurl: the system's (pkg-config)")
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  target_link_libraries(quorvex_libcurl INTERFACE PkgConfig::CURL)
endif()
