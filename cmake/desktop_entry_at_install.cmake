# Run by cmake --install: writes the desktop entry that names the program
# where this install puts it. Given DRAV_ENTRY_TEMPLATE, DRAV_ENTRY_OUTPUT and
# DRAV_INSTALL_BINDIR (relative to the prefix, or absolute).
if(IS_ABSOLUTE "${DRAV_INSTALL_BINDIR}")
  set(program "${DRAV_INSTALL_BINDIR}/drav_desktop")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${DRAV_INSTALL_BINDIR}/drav_desktop")
endif()
# The path as an Exec argument, as the program writes its own entries: "%"
# doubled; quoted when it holds a reserved character, with ", `, $ and \
# escaped inside the quotes; then every \ doubled, the value's own escape.
string(REPLACE "%" "%%" exec "${program}")
if(exec MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "\\" "\\\\" DRAV_INSTALLED_EXEC "${exec}")
configure_file("${DRAV_ENTRY_TEMPLATE}" "${DRAV_ENTRY_OUTPUT}")
