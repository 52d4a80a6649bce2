# Installation layout, as GLib-based libraries lay themselves out below a prefix:
#   bin/                          the tools
#   lib/                          the shared libraries
#   lib/nembra-1.0/               element plug-ins (the folder the core searches beside itself)
#   lib/nembra-1.0/validate/      validate plug-ins
#   lib/pkgconfig/                one .pc file per library
#   include/nembra-1.0/nmb/...    public headers
#   share/nembra-1.0/validate/scenarios/   scenario files
# Everything finds the rest relative to its own location ($ORIGIN run paths), so an installed tree
# holds no path of the build. Two components: "standin" (the framework stand-in's libraries,
# plug-ins and tools) and "devtools" (the project's own libraries, plug-ins and tools).

# The validate plug-in folder is found as <prefix>/lib/nembra-1.0/validate from the library's own
# location, so the libraries go to lib/ and not to a multiarch sub-folder.
set(NMB_INSTALL_BINDIR bin)
set(NMB_INSTALL_LIBDIR lib)
set(NMB_INSTALL_INCLUDEDIR include/nembra-1.0)
set(NMB_INSTALL_PLUGINDIR ${NMB_INSTALL_LIBDIR}/nembra-1.0)
set(NMB_INSTALL_VALIDATE_PLUGINDIR ${NMB_INSTALL_PLUGINDIR}/validate)
set(NMB_INSTALL_SCENARIODIR share/nembra-1.0/validate/scenarios)
set(NMB_INSTALL_PKGCONFIGDIR ${NMB_INSTALL_LIBDIR}/pkgconfig)

# nmb_install_library(<target> COMPONENT <c> PC_NAME <name> DESCRIPTION <text>
#                     [REQUIRES <pkg-config modules...>] [HEADERS <dirs or files...> HEADERS_DEST <subdir>])
# Installs a shared library, its public headers (the files named in HEADERS and the .h files directly
# inside its folders, but for *-private.h) and a pkg-config file named PC_NAME.
function(nmb_install_library target)
  cmake_parse_arguments(ARG "" "COMPONENT;PC_NAME;DESCRIPTION;HEADERS_DEST" "REQUIRES;HEADERS" ${ARGN})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION ${NMB_INSTALL_LIBDIR} COMPONENT ${ARG_COMPONENT})
  set(headers "")
  foreach(item ${ARG_HEADERS})
    if(IS_DIRECTORY ${item})
      file(GLOB found ${item}/*.h)
      list(APPEND headers ${found})
    else()
      list(APPEND headers ${item})
    endif()
  endforeach()
  if(headers)
    list(FILTER headers EXCLUDE REGEX "-private\\.h$")
    install(FILES ${headers} DESTINATION ${NMB_INSTALL_INCLUDEDIR}/${ARG_HEADERS_DEST} COMPONENT ${ARG_COMPONENT})
  endif()
  set(NMB_PC_NAME ${ARG_PC_NAME})
  set(NMB_PC_DESCRIPTION ${ARG_DESCRIPTION})
  set(NMB_PC_LIBRARY ${target})
  list(JOIN ARG_REQUIRES " " NMB_PC_REQUIRES)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${ARG_PC_NAME}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${ARG_PC_NAME}.pc DESTINATION ${NMB_INSTALL_PKGCONFIGDIR}
          COMPONENT ${ARG_COMPONENT})
endfunction()

# nmb_install_plugin(<target> COMPONENT <c> [VALIDATE]): an element plug-in into the core's plug-in
# folder, or a validate plug-in into the validate plug-in folder.
function(nmb_install_plugin target)
  cmake_parse_arguments(ARG "VALIDATE" "COMPONENT" "" ${ARGN})
  if(ARG_VALIDATE)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../..")
    install(TARGETS ${target} LIBRARY DESTINATION ${NMB_INSTALL_VALIDATE_PLUGINDIR} COMPONENT ${ARG_COMPONENT})
  else()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/..")
    install(TARGETS ${target} LIBRARY DESTINATION ${NMB_INSTALL_PLUGINDIR} COMPONENT ${ARG_COMPONENT})
  endif()
endfunction()

# nmb_install_program(<target> COMPONENT <c>)
function(nmb_install_program target)
  cmake_parse_arguments(ARG "" "COMPONENT" "" ${ARGN})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../${NMB_INSTALL_LIBDIR}")
  install(TARGETS ${target} RUNTIME DESTINATION ${NMB_INSTALL_BINDIR} COMPONENT ${ARG_COMPONENT})
endfunction()
