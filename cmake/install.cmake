# Install rules of everything that ships (cmake --install, GNUInstallDirs).
# Components that are not in the tree are skipped, so each one is picked up
# as soon as its folder is added.
include(GNUInstallDirs)

option(APPCLASS_INSTALL_ETC
  "Put the default data into /etc where no file exists yet (packages do that in their maintainer scripts instead)"
  ON)

install(TARGETS appclassd appupdated RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
foreach(tool libpack libinspect libsign appclass-scan sitecat)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# iptables looks for its extensions only in its own directory, whatever the
# install prefix is.
pkg_get_variable(APPCLASS_XTLIBDIR xtables xtlibdir)
if(NOT APPCLASS_XTLIBDIR)
  message(FATAL_ERROR "pkg-config names no xtables extension directory (xtlibdir)")
endif()
install(TARGETS xt_SITECATEGORY xt_appid LIBRARY DESTINATION ${APPCLASS_XTLIBDIR})

# systemd units: where systemd itself says (Debian 12: /lib/systemd/system).
pkg_get_variable(APPCLASS_UNITDIR systemd systemdsystemunitdir)
if(NOT APPCLASS_UNITDIR)
  set(APPCLASS_UNITDIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/daemon/systemd/appclassd.service
              ${PROJECT_SOURCE_DIR}/daemon/systemd/appupdated.service
        DESTINATION ${APPCLASS_UNITDIR})
# the category database at boot, with the program that loads it
if(TARGET sitecat)
  install(FILES ${PROJECT_SOURCE_DIR}/daemon/systemd/catlookup-load.service
          DESTINATION ${APPCLASS_UNITDIR})
endif()

# Manual pages, written in roff (docs/man/NAME.SECTION).
file(GLOB APPCLASS_MAN_PAGES ${PROJECT_SOURCE_DIR}/docs/man/*.[1-8])
foreach(page ${APPCLASS_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\.([1-8])$" "\\1" section ${name})
  # a tool's page ships only with the tool
  string(REGEX REPLACE "\\.[1-8]$" "" stem ${name})
  if(section STREQUAL "1" AND NOT TARGET ${stem})
    continue()
  endif()
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# Default data, kept under the data directory for the packages' maintainer
# scripts and copied below into /etc, the daemon's fixed place for them
# whatever the prefix.  The custom library starts empty.
set(APPCLASS_DEFAULTS ${CMAKE_INSTALL_DATADIR}/appclass/defaults)
set(APPCLASS_EMPTY_CUSTOM ${PROJECT_BINARY_DIR}/pattern_custom.pat)
file(WRITE ${APPCLASS_EMPTY_CUSTOM} "")
set(APPCLASS_DEFAULT_FILES ${APPCLASS_EMPTY_CUSTOM})
if(TARGET starter_library)
  list(APPEND APPCLASS_DEFAULT_FILES
    ${PROJECT_BINARY_DIR}/tools/starter-library/pattern.pat
    ${PROJECT_BINARY_DIR}/tools/starter-library/pattern.ld)
endif()
# A sample category database for catlookup, from sitecat's sample lists.
if(TARGET sitecat)
  set(APPCLASS_SAMPLE_CATEGORY_DB ${PROJECT_BINARY_DIR}/sites.db)
  set(sample ${PROJECT_SOURCE_DIR}/tools/sitecat/sample)
  file(GLOB_RECURSE sample_lists ${sample}/*)
  add_custom_command(
    OUTPUT ${APPCLASS_SAMPLE_CATEGORY_DB}
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:sitecat> build
            ${APPCLASS_SAMPLE_CATEGORY_DB} --table ${sample}/extra.tsv
            --lists ${sample}/lists --map ${sample}/categories.map
    DEPENDS sitecat ${sample_lists}
    COMMENT "Compiling the sample category database")
  add_custom_target(sample_category_db ALL DEPENDS ${APPCLASS_SAMPLE_CATEGORY_DB})
endif()
if(TARGET sample_category_db)
  list(APPEND APPCLASS_DEFAULT_FILES ${APPCLASS_SAMPLE_CATEGORY_DB})
endif()
install(FILES ${APPCLASS_DEFAULT_FILES} DESTINATION ${APPCLASS_DEFAULTS})

if(APPCLASS_INSTALL_ETC)
  foreach(file ${APPCLASS_DEFAULT_FILES})
    get_filename_component(name ${file} NAME)
    install(CODE "
      set(dest \"\$ENV{DESTDIR}/etc/${name}\")
      if(EXISTS \"\${dest}\")
        message(STATUS \"Kept: \${dest}\")
      else()
        # (file(INSTALL) adds DESTDIR itself)
        file(INSTALL \"${file}\" DESTINATION \"/etc\")
      endif()")
  endforeach()
endif()
