# The install layout, made by CMake's install step and, from it, by the self-extracting installer
# of scripts/package:
#   lib/merrowtalk/<version>/merrowtalk                  the program
#   lib/merrowtalk/<version>/merrowtalk-web-process/     its web process module
#   lib/merrowtalk/current -> <version>                  the version in use, switched by one rename
#   bin/merrowtalk -> ../lib/merrowtalk/current/merrowtalk
#   share/applications/<identifier>.desktop
#   share/icons/hicolor/<size>/apps/<identifier>.png
#   share/metainfo/<identifier>.metainfo.xml

# Folders made by the install step are writable by their owner only, whatever the umask: the
# program refuses a web process module that someone else could replace.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(_merrowtalk_packaging_dir "${CMAKE_CURRENT_LIST_DIR}/../packaging")

# merrowtalk_install_program(<program target> CONFIG <configuration document> COMPONENT <name>
#                            [VERSION <version>] [EXCLUDE_FROM_ALL])
# Installs the program built from that configuration document in the layout above, as one install
# component. The target's file must bear the document's executable name. VERSION names a version
# other than the document's (a test build whose document was derived from it). The component's
# identity and the update key it trusts are also written to <build>/packaging/<component>.env for
# scripts/package.
function(merrowtalk_install_program program)
  cmake_parse_arguments(arg "EXCLUDE_FROM_ALL" "CONFIG;COMPONENT;VERSION" "" ${ARGN})
  file(READ "${arg_CONFIG}" doc)
  string(JSON product GET "${doc}" productName)
  string(JSON executable GET "${doc}" mainBinaryName)
  string(JSON version GET "${doc}" version)
  string(JSON identifier GET "${doc}" identifier)
  string(JSON update_host GET "${doc}" updateHost)
  string(JSON description GET "${doc}" package description)
  string(JSON authors GET "${doc}" package authors)
  # The update key that the program trusts: scripts/package signs with no other.
  string(JSON update_pubkey ERROR_VARIABLE no_pubkey GET "${doc}" plugins updater pubkey)
  if(no_pubkey OR NOT update_pubkey MATCHES "^[A-Za-z0-9+/=]*$")
    set(update_pubkey "")
  endif()
  if(arg_VERSION)
    set(version "${arg_VERSION}")
  endif()
  # These names become file names and lines of the installer's shell header.
  foreach(name IN ITEMS product executable version identifier update_host)
    if(NOT "${${name}}" MATCHES "^[A-Za-z0-9][A-Za-z0-9._+-]*$")
      message(FATAL_ERROR "the ${name} \"${${name}}\" cannot name installed files")
    endif()
  endforeach()
  string(TIMESTAMP release_date "%Y-%m-%d" UTC)

  set(component COMPONENT ${arg_COMPONENT})
  if(arg_EXCLUDE_FROM_ALL)
    list(APPEND component EXCLUDE_FROM_ALL)
  endif()
  set(program_dir "lib/merrowtalk/${version}")
  set(out "${CMAKE_BINARY_DIR}/packaging/${arg_COMPONENT}")
  set(desktop_exec_rules "${_merrowtalk_packaging_dir}/desktop-exec.sh")
  # The folders of the layout below, which install-check.cmake notes before anything is written.
  set(layout_folders bin lib lib/merrowtalk share share/applications share/metainfo share/icons
    share/icons/hicolor)

  # First of all, the prefix is checked.
  install(SCRIPT "${out}/install-check.cmake" ${component})

  install(TARGETS ${program} RUNTIME DESTINATION "${program_dir}" ${component})
  install(TARGETS merrowtalk_page_bridge LIBRARY DESTINATION "${program_dir}/merrowtalk-web-process"
    ${component})
  foreach(size IN ITEMS 32x32 128x128 128x128@2x)
    set(theme_size "${size}")
    if(size STREQUAL "128x128@2x")
      set(theme_size "256x256")
    endif()
    install(FILES "${PROJECT_SOURCE_DIR}/icons/${size}.png"
      DESTINATION "share/icons/hicolor/${theme_size}/apps" RENAME "${identifier}.png" ${component})
    list(APPEND layout_folders "share/icons/hicolor/${theme_size}"
      "share/icons/hicolor/${theme_size}/apps")
  endforeach()
  configure_file("${_merrowtalk_packaging_dir}/install-check.cmake.in" "${out}/install-check.cmake"
    @ONLY)
  configure_file("${_merrowtalk_packaging_dir}/metainfo.xml.in" "${out}/${identifier}.metainfo.xml"
    @ONLY)
  install(FILES "${out}/${identifier}.metainfo.xml" DESTINATION share/metainfo ${component})
  configure_file("${_merrowtalk_packaging_dir}/desktop-entry.in" "${out}/${identifier}.desktop.in"
    @ONLY)
  # The links and the desktop entry, whose Exec names the launcher under the install prefix.
  configure_file("${_merrowtalk_packaging_dir}/install-links.cmake.in" "${out}/install-links.cmake"
    @ONLY)
  install(SCRIPT "${out}/install-links.cmake" ${component})

  merrowtalk_write_if_changed("${CMAKE_BINARY_DIR}/packaging/${arg_COMPONENT}.env"
    "product=${product}\nexecutable=${executable}\nversion=${version}\nidentifier=${identifier}\nupdate_host=${update_host}\nupdate_pubkey=${update_pubkey}\n")
endfunction()
