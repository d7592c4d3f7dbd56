# SPDX-License-Identifier: MIT
# Writes OUT, a C++ source that defines ircscript::cli::lintReference(): the
# "Lint diagnostics" chapter of IN (docs/LANGUAGE.md) as one string, so that
# `ircscript lint --explain CODE` prints what the document says, wherever the
# command is installed. Run as cmake -DIN=... -DOUT=... -P embed_lint_doc.cmake.
file(READ "${IN}" doc)
string(FIND "${doc}" "\n## Lint diagnostics\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${IN} has no \"## Lint diagnostics\" chapter")
endif()
math(EXPR start "${start} + 1")
string(SUBSTRING "${doc}" ${start} -1 chapter)
# The chapter ends where the next one begins (a "## " heading outside a fence
# is all this document uses).
string(FIND "${chapter}" "\n## " next)
if(NOT next EQUAL -1)
  math(EXPR next "${next} + 1")
  string(SUBSTRING "${chapter}" 0 ${next} chapter)
endif()
set(delimiter "lintdoc")  # at most 16 characters
string(FIND "${chapter}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN}: the lint chapter holds the string literal's delimiter")
endif()
file(WRITE "${OUT}.tmp"
  "// Generated from docs/LANGUAGE.md by cmake/embed_lint_doc.cmake: do not edit.\n"
  "#include <string_view>\n\n"
  "namespace ircscript::cli {\n\n"
  "std::string_view lintReference() {\n"
  "  return R\"${delimiter}(${chapter})${delimiter}\";\n"
  "}\n\n"
  "}  // namespace ircscript::cli\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
