# The WHATWG URL parser (url.hpp) with its host parsing and IDNA (libidn2, UTS #46).
target_sources(quorvex_http_parsers PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/url.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/detail/url_host.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/detail/url_idna.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/detail/url_text.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/detail/url_unicode.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/detail/url_unicode_data.cpp)
target_link_libraries(quorvex_http_parsers PRIVATE quorvex_idn2)
