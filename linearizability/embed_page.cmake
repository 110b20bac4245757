# Writes the C++ source of the history page (PageTemplate() of page.h) from its three files:
# the template's <link rel="stylesheet" href="page.css"> and <script src="page.js"></script>
# are replaced by the style sheet and the script themselves, so that the page a program writes
# is one self-contained file, and the result is compiled in as an array of bytes.
#
#   cmake -DHTML=page.html -DCSS=page.css -DJS=page.js -DOUT=page_assets.cc -P embed_page.cmake

file(READ "${HTML}" html)
file(READ "${CSS}" css)
file(READ "${JS}" js)

function(embed_expect_once haystack needle what)
  string(FIND "${haystack}" "${needle}" first)
  string(FIND "${haystack}" "${needle}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "${what}: expected exactly one '${needle}'")
  endif()
endfunction()

# Inlined, the style sheet must not close its <style> element early, nor the script its
# <script> element.
string(TOLOWER "${css}" css_lower)
string(TOLOWER "${js}" js_lower)
string(FIND "${css_lower}" "</style" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "${CSS}: contains '</style'")
endif()
string(FIND "${js_lower}" "</script" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "${JS}: contains '</script'")
endif()

set(link "<link rel=\"stylesheet\" href=\"page.css\">")
set(script "<script src=\"page.js\"></script>")
embed_expect_once("${html}" "${link}" "${HTML}")
embed_expect_once("${html}" "${script}" "${HTML}")
string(REPLACE "${link}" "<style>\n${css}</style>" page "${html}")
string(REPLACE "${script}" "<script>\n${js}</script>" page "${page}")
embed_expect_once("${page}" "@@HISTORY_DATA@@" "the page built from ${HTML}")

string(HEX "${page}" hex)
string(REPEAT "[0-9a-f]" 48 row)
string(REGEX REPLACE "(${row})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")

file(WRITE "${OUT}.tmp"
"// Made by embed_page.cmake from page.html, page.css and page.js; edit those instead.
#include \"linearizability/page.h\"

namespace linearizability {
namespace {

const unsigned char kPageBytes[] = {
${bytes}
};

}  // namespace

std::string_view PageTemplate() {
  return std::string_view(reinterpret_cast<const char*>(kPageBytes), sizeof kPageBytes);
}

}  // namespace linearizability
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
