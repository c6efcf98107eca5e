# The WHATWG text decoder: labels, decoders and the body decoding rule (text_decoder.hpp).
# Its index tables are generated at build time from data/whatwg-encoding/ by
# tools/gen_encoding_tables.py into encoding_tables.cpp in the build tree.

if(DEFINED Python_EXECUTABLE)
  set(quorvex_encoding_python ${Python_EXECUTABLE})
else()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(quorvex_encoding_python ${Python3_EXECUTABLE})
endif()

set(quorvex_encoding_data ${PROJECT_SOURCE_DIR}/data/whatwg-encoding)
set(quorvex_encoding_generator ${PROJECT_SOURCE_DIR}/tools/gen_encoding_tables.py)
set(quorvex_encoding_tables ${CMAKE_CURRENT_BINARY_DIR}/encoding_tables.cpp)
file(GLOB quorvex_encoding_indexes CONFIGURE_DEPENDS ${quorvex_encoding_data}/index-*.txt)

add_custom_command(
  OUTPUT ${quorvex_encoding_tables}
  COMMAND ${quorvex_encoding_python} ${quorvex_encoding_generator} ${quorvex_encoding_data} ${quorvex_encoding_tables}
  DEPENDS ${quorvex_encoding_generator} ${quorvex_encoding_data}/encodings.json ${quorvex_encoding_indexes}
  COMMENT "Generating the WHATWG encoding tables"
  VERBATIM)

target_sources(quorvex_http_parsers PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/text_decoder.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/detail/encoding_cjk.cpp
  ${quorvex_encoding_tables})
