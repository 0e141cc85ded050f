# The web page, embedded as constant bytes together with its Content-Security-Policy, whose
# script hash the build computes from the page itself. Included by the gateway's CMakeLists.
add_executable(halvoren_embed_page ${CMAKE_CURRENT_LIST_DIR}/embed_page.cpp)
target_link_libraries(halvoren_embed_page PRIVATE PkgConfig::SODIUM)

set(HALVOREN_WEB_PAGE ${CMAKE_CURRENT_LIST_DIR}/index.html)
set(HALVOREN_WEB_PAGE_CPP ${CMAKE_CURRENT_BINARY_DIR}/index_page.cpp)
add_custom_command(
  OUTPUT ${HALVOREN_WEB_PAGE_CPP}
  COMMAND halvoren_embed_page ${HALVOREN_WEB_PAGE} ${HALVOREN_WEB_PAGE_CPP}
  DEPENDS halvoren_embed_page ${HALVOREN_WEB_PAGE}
  COMMENT "Embedding the web page")
