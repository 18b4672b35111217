# Installation and the Debian package: `cmake --build build --target package` writes
# quellorn_<version>_amd64.deb into the build folder.
#
# Layout of the installed system:
#   /usr/lib/quellorn/      Quellorn, QuellornMain, quellorn-voice: one folder, since the service
#                           host starts the server from its own folder and the server starts its
#                           voice workers from its own
#   /usr/lib/quellorn/strings.ini -> /etc/quellorn/strings.ini
#                           the server keeps its settings beside itself; the link puts them where
#                           an administrator looks for them, as a conffile that upgrades keep
#   /etc/quellorn/lexicons/ the pronunciation lexicons that strings.ini's [Lexicon] names, empty
#                           until the administrator puts *.pls files there
#   /var/www/html/          the default output root, made by postinst: the web server's document
#                           root is the administrator's, so the package neither owns nor removes it
# Absolute destinations are meant: /etc and /var do not move with the prefix.

set(QUELLORN_PROGRAM_FOLDER lib/quellorn)
set(QUELLORN_SETTINGS_FOLDER /etc/quellorn)
set(packaging ${CMAKE_CURRENT_SOURCE_DIR}/packaging)

install(TARGETS Quellorn QuellornMain quellorn-voice
        RUNTIME DESTINATION ${QUELLORN_PROGRAM_FOLDER})

# install(FILES) copies a link as a link, so the package holds it as such.
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(CREATE_LINK ${QUELLORN_SETTINGS_FOLDER}/strings.ini
     ${CMAKE_CURRENT_BINARY_DIR}/packaging/strings.ini SYMBOLIC)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/strings.ini
        DESTINATION ${QUELLORN_PROGRAM_FOLDER})
install(FILES ${packaging}/strings.ini DESTINATION ${QUELLORN_SETTINGS_FOLDER})
install(DIRECTORY DESTINATION ${QUELLORN_SETTINGS_FOLDER}/lexicons)
install(FILES README.md ${packaging}/debian/copyright DESTINATION share/doc/quellorn)

# gzip -9n, as Debian's policy has manual pages and changelogs: the best compression, and no
# name or time stamp in the file, so that the same source gives the same bytes.
function(quellorn_gzip input output)
  add_custom_command(OUTPUT ${output} DEPENDS ${input} VERBATIM
                     COMMAND gzip -9n --to-stdout ${input} > ${output})
endfunction()

# The changelog's newest entry is the package's version; a release that forgets one of the two
# stops here, not at a user's apt.
file(STRINGS ${packaging}/debian/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^quellorn \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog begins with '${changelog_head}', "
                      "not with an entry for version ${PROJECT_VERSION}")
endif()
set(changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
quellorn_gzip(${packaging}/debian/changelog ${changelog})
install(FILES ${changelog} DESTINATION share/doc/quellorn)

# Manual pages: the version filled in, then compressed.
set(manual_pages)
foreach(program Quellorn QuellornMain quellorn-voice)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${program}.8)
  configure_file(docs/man/${program}.8.in ${page} @ONLY)
  quellorn_gzip(${page} ${page}.gz)
  list(APPEND manual_pages ${page}.gz)
endforeach()
install(FILES ${manual_pages} DESTINATION share/man/man8)
add_custom_target(package_documents ALL DEPENDS ${manual_pages} ${changelog})
install(FILES ${packaging}/nginx/quellorn-cluster.conf ${packaging}/prometheus/quellorn-rules.yml
        DESTINATION share/doc/quellorn/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quellorn)
set(CPACK_PACKAGE_VENDOR Quellorn)
set(CPACK_PACKAGE_CONTACT "Quellorn developers <quellorn@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "text-to-speech conversion server")
set(CPACK_PACKAGE_DESCRIPTION
    "Quellorn speaks text files into WAV, MP3, WMA, OGG or SWF files on an HTTP\n\
request, with eSpeak NG and Flite voices and FFmpeg's encoders. QuellornMain\n\
runs it as a systemd service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link come from dpkg-shlibdeps. Nothing is loaded at run time that
# it cannot see: Qt's offscreen platform lies in libqt6gui6, and libespeak-ng1 depends on its
# voice data.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst makes the voice workers' user with it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
# The window opens Wine's "MS Sans Serif" by its file name, which no tool can see; the headless
# service draws nothing, so the font is recommended, not required.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fonts-wine)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${packaging}/debian/conffiles ${packaging}/debian/postinst ${packaging}/debian/prerm
    ${packaging}/debian/postrm)
# Maintainer scripts 0755 and conffiles 0644 whatever the checkout's modes are.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# /etc and /var are meant; the generator warns of them otherwise.
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)

include(CPack)
