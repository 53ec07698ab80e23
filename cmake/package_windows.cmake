# Lays out the Windows package in DEST: the built programs and libraries of
# BIN, stripped; the bundled site of SOURCE without what only Linux uses; and
# the Windows files of OVERLAY (a batch CGI example, README-Windows.txt, the
# installer and uninstaller). halbek.ini gets the Windows handlers and writes
# its access log into logs\, the one folder the service may write to once
# installed (the service log goes there too); the home page names the package's
# folder (FOLDER), never a path of the build machine. Text files a Windows
# user opens or cmd runs get CR LF line ends.
#
#   cmake -DSOURCE=<site> -DOVERLAY=<dir> -DBIN=<dir> -DDEST=<dir> -DSTRIP=<strip> -DFOLDER=<name>
#         -P package_windows.cmake

cmake_minimum_required(VERSION 3.20)
foreach(required SOURCE OVERLAY BIN DEST STRIP FOLDER)
  if(NOT ${required})
    message(FATAL_ERROR "package_windows.cmake needs ${required}")
  endif()
endforeach()

# Linux-only: the systemd unit and its log rotation, the Perl example, and the icon generator.
set(LINUX_ONLY "halbek.service" "halbek.logrotate" "cgi-bin/hello.pl" "icons/make_icons.py")

function(write_crlf path text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${path}" "${text}")
endfunction()

file(REMOVE_RECURSE "${DEST}")
file(MAKE_DIRECTORY "${DEST}")

file(GLOB programs LIST_DIRECTORIES false "${BIN}/*.exe" "${BIN}/*.dll")
foreach(program IN LISTS programs)
  get_filename_component(name "${program}" NAME)
  execute_process(COMMAND "${STRIP}" --strip-all -o "${DEST}/${name}" "${program}" RESULT_VARIABLE stripped)
  if(NOT stripped EQUAL 0)
    message(FATAL_ERROR "Stripping ${program} failed")
  endif()
endforeach()

file(GLOB_RECURSE site_files LIST_DIRECTORIES false RELATIVE "${SOURCE}" "${SOURCE}/*")
foreach(rel IN LISTS site_files)
  if(rel IN_LIST LINUX_ONLY)
    continue()
  endif()
  get_filename_component(dir "${DEST}/${rel}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(COPY_FILE "${SOURCE}/${rel}" "${DEST}/${rel}")
endforeach()

# The handlers a bare Windows can run, and filters named as DLLs.
file(READ "${SOURCE}/halbek.ini" ini)
string(REGEX REPLACE "AddHandler perl \\.pl\nAddHandler sh \\.sh\n"
       "AddHandler run .bat\nAddHandler run .cmd\n" ini "${ini}")
string(REPLACE "#AddFilter myfilter.so" "#AddFilter myfilter.dll" ini "${ini}")
string(REGEX REPLACE "(^|\n)(#?)ServerLog access\\.log" "\\1\\2ServerLog logs/access.log" ini "${ini}")
if(NOT ini MATCHES "AddHandler run \\.bat" OR NOT ini MATCHES "\nServerLog logs/access\\.log")
  message(FATAL_ERROR "halbek.ini no longer holds the handlers or the log the package replaces")
endif()
write_crlf("${DEST}/halbek.ini" "${ini}")

file(READ "${SOURCE}/htdocs/index.html" page)
# Windows paths, with '\' throughout.
string(REPLACE "@HALBEK_HOME@htdocs/index.html" "${FOLDER}\\htdocs\\index.html" page "${page}")
string(REPLACE "@HALBEK_HOME@htdocs/" "${FOLDER}\\htdocs\\" page "${page}")
string(REPLACE "@HALBEK_HOME@" "${FOLDER}\\" page "${page}")
string(REPLACE "/cgi-bin/hello.pl" "/cgi-bin/hello.bat" page "${page}")
# Unzipping again does overwrite: the page must not promise otherwise.
string(REGEX REPLACE "<p>Building or installing again never overwrites[^<]*</p>\n" "" page "${page}")
file(WRITE "${DEST}/htdocs/index.html" "${page}")

file(READ "${OVERLAY}/cgi-bin/hello.bat" bat)
write_crlf("${DEST}/cgi-bin/hello.bat" "${bat}")
# Text a Windows user opens or Windows PowerShell runs: CR LF, and the two
# scripts in ASCII alone (PowerShell 5.1 reads a file without a byte order
# mark in the system's ANSI code page).
foreach(text README-Windows.txt install.ps1 uninstall.ps1 logs/about.txt)
  file(READ "${OVERLAY}/${text}" content)
  if(text MATCHES "\\.ps1$" AND content MATCHES "[^\t\n\r -~]")
    message(FATAL_ERROR "${text} holds a character outside ASCII")
  endif()
  get_filename_component(dir "${DEST}/${text}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  write_crlf("${DEST}/${text}" "${content}")
endforeach()
