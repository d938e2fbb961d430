# Installation and the packages. `cmake --install` puts the app where desktops look for it:
# the binary, the desktop entry and AppStream metainfo under one reverse-DNS id, the icon in
# the hicolor theme at the usual sizes (scaled at build time from the one large icon), a
# manual page and the docs. `cpack` turns the same tree into a .deb whose dependencies
# dpkg-shlibdeps computes and an .rpm whose requirements rpmbuild reads from the binary (the
# libraries' sonames, which ALT Linux and RED OS resolve to their own package names). The
# .deb also carries the apt source of our repository and the key it is signed with, so apt
# keeps an installed app up to date.
include(GNUInstallDirs)

set(VESTREL_APP_ID ru.vestrel.Desktop)
set(VESTREL_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(VESTREL_ICON_SIZES 16 24 32 48 64 128 256 512)

pkg_check_modules(ICON_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(vestrel-icon-sizes ${VESTREL_PACKAGING_DIR}/icon_sizes.cpp)
target_link_libraries(vestrel-icon-sizes PRIVATE PkgConfig::ICON_PIXBUF vestrel_warnings)
set_target_properties(vestrel-icon-sizes PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                      ${CMAKE_BINARY_DIR}/packaging)

set(icon_source ${PROJECT_SOURCE_DIR}/apps/desktop/assets/icon.png)
set(icon_dir ${CMAKE_BINARY_DIR}/packaging/hicolor)
set(icon_files)
foreach(size IN LISTS VESTREL_ICON_SIZES)
  list(APPEND icon_files ${icon_dir}/${size}x${size}/apps/${VESTREL_APP_ID}.png)
endforeach()
add_custom_command(
  OUTPUT ${icon_files}
  # Sanitizer builds run the tool too; the image library's caches are not leaks of ours.
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:vestrel-icon-sizes> ${icon_source} ${icon_dir} ${VESTREL_APP_ID} ${VESTREL_ICON_SIZES}
  DEPENDS vestrel-icon-sizes ${icon_source}
  COMMENT "Scaling the application icon to the theme sizes"
  VERBATIM)
add_custom_target(vestrel-icons ALL DEPENDS ${icon_files})

# Debian wants a compressed manual page and changelog whose bytes do not depend on when
# they were made (gzip -n leaves out the time stamp).
find_program(VESTREL_GZIP gzip REQUIRED)
set(VESTREL_PACKAGE_RELEASE 1)
# One date for a release, the build's (SOURCE_DATE_EPOCH fixes it for a reproducible build):
# the Debian and rpm changelogs and the AppStream release.
string(TIMESTAMP VESTREL_CHANGELOG_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
string(TIMESTAMP VESTREL_RPM_CHANGELOG_DATE "%a %b %d %Y" UTC)
string(TIMESTAMP VESTREL_RELEASE_DATE "%Y-%m-%d" UTC)
set(CPACK_PACKAGE_CONTACT "Команда Вестрела <support@vestrel.ru>")
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VESTREL_PACKAGE_RELEASE})
configure_file(${VESTREL_PACKAGING_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog.Debian
               @ONLY)
configure_file(${VESTREL_PACKAGING_DIR}/changelog.rpm.in ${CMAKE_BINARY_DIR}/packaging/changelog.rpm
               @ONLY)
# Software centres show the release from the metainfo; its version is the project's, as the
# About box's is.
configure_file(${VESTREL_PACKAGING_DIR}/${VESTREL_APP_ID}.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/packaging/${VESTREL_APP_ID}.metainfo.xml @ONLY)
set(doc_files ${CMAKE_BINARY_DIR}/packaging/vestrel.1.gz
              ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(
  OUTPUT ${doc_files}
  COMMAND ${VESTREL_GZIP} -9nc ${VESTREL_PACKAGING_DIR}/vestrel.1 > packaging/vestrel.1.gz
  COMMAND ${VESTREL_GZIP} -9nc packaging/changelog.Debian > packaging/changelog.Debian.gz
  DEPENDS ${VESTREL_PACKAGING_DIR}/vestrel.1 ${CMAKE_BINARY_DIR}/packaging/changelog.Debian
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Compressing the manual page and the changelog")
add_custom_target(vestrel-docs ALL DEPENDS ${doc_files})

install(TARGETS vestrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VESTREL_PACKAGING_DIR}/${VESTREL_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${VESTREL_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${icon_dir}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES ${CMAKE_BINARY_DIR}/packaging/vestrel.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${VESTREL_PACKAGING_DIR}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vestrel)

# Where an installed app gets its updates: the apt repository that `make repo` writes is
# published here. Like the service's address, it is fixed when the package is built.
set(REPO_URL "https://vestrel.ru/linux/apt" CACHE STRING
    "Address of the apt repository the installed app is updated from")
# The OpenPGP public key the repository is signed with (armored or binary; only its public
# part is ever packaged). Without one the .deb carries no apt source, since apt refuses a
# repository it cannot check and would report that on every update.
set(REPO_PUBLIC_KEY "" CACHE FILEPATH "OpenPGP key of the apt repository; empty: no apt source")
find_program(VESTREL_GPG gpg)

set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_NAME vestrel)
set(CPACK_PACKAGE_VENDOR "Команда Вестрела")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The .deb speaks Russian, as the app does: Debian's control file holds one description.
# The .rpm has the English one with the Russian beside it, shown by the user's locale.
set(VESTREL_DESCRIPTION_RU
    "Приложение сервиса Вестрел: помогает школьникам с домашними заданиями и даёт\n\
родителям следить за занятиями. Показывает сервис в отдельном окне: вход\n\
через браузер, проверка орфографии на русском и английском (со своим\n\
словарём), масштаб (клавиши и Ctrl с колёсиком мыши), печать с\n\
предпросмотром, поиск по странице, сохранение файлов с сообщением о\n\
загрузке, уведомления сервиса на рабочем столе, камера и микрофон с\n\
разрешения пользователя, звук и видео на страницах.\n\
\n\
Пока сервис недоступен, окно показывает свою страницу и само возвращается к\n\
сервису, когда связь восстановится. Для работы нужно подключение к интернету.")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "помощник с домашними заданиями (Вестрел)")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${VESTREL_DESCRIPTION_RU}")
set(CPACK_PACKAGE_DESCRIPTION
    "Desktop app of the Vestrel service: helps pupils with their homework and\n\
lets parents follow it. It shows the service in its own window: sign-in\n\
through the browser, spell checking in Russian and English (with words of\n\
one's own), zoom (keys and Ctrl with the mouse wheel), printing with a\n\
preview, find in page, downloads that say when they are done, the service's\n\
notifications on the desktop, camera and microphone once the user allows\n\
them, audio and video.\n\
\n\
While the service is unreachable the window shows a page of its own and goes\n\
back to the service once it answers. The service needs an internet\n\
connection.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://vestrel.ru)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The dictionaries behind spell checking in text fields; the app works without them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "hunspell-ru, hunspell-en-us, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-libav, gstreamer1.0-pipewire")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGE_CHECKSUM SHA256)

set(CPACK_RPM_PACKAGE_RELEASE ${VESTREL_PACKAGE_RELEASE})
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE "LicenseRef-proprietary")
set(CPACK_RPM_PACKAGE_URL https://vestrel.ru)
# ALT Linux requires a group from its list; other rpm distributions ignore it.
set(CPACK_RPM_PACKAGE_GROUP Education)
set(CPACK_RPM_PACKAGE_SUMMARY "Homework assistant for pupils")
# rpm keeps translated texts beside the English ones and shows them by the user's locale.
# The Russian description is a section of its own, so it follows the English one.
# Build-id links belong with debug-info packages, which we do not make; the .deb has none.
# rpmbuild opens an rpm database, by default in the builder's home (~/.rpmdb on Debian):
# one in its own build tree leaves nothing behind.
set(CPACK_RPM_SPEC_MORE_DEFINE "Summary(ru): Помощник с домашними заданиями
Packager: ${CPACK_PACKAGE_CONTACT}
%define _build_id_links none
%define _dbpath %{_topdir}/rpmdb")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}

%description -l ru
${VESTREL_DESCRIPTION_RU}")
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_NO_INSTALL_PREFIX_RELOCATION ON)
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_PACKAGE_AUTOPROV OFF)
set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.rpm)
set(CPACK_RPM_COMPRESSION_TYPE xz)
# The folders the package shares with the system and the desktop are theirs, not ours.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/applications /usr/share/metainfo /usr/share/man /usr/share/man/man1
    /usr/share/icons /usr/share/icons/hicolor)
foreach(size IN LISTS VESTREL_ICON_SIZES)
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
       /usr/share/icons/hicolor/${size}x${size} /usr/share/icons/hicolor/${size}x${size}/apps)
endforeach()

# Settings cpack reads, so that one build tree can make packages for another repository
# (`cpack -D CPACK_VESTREL_REPO_URL=...`); the packaging step below writes them out.
set(CPACK_VESTREL_REPO_URL "${REPO_URL}")
set(CPACK_VESTREL_REPO_PUBLIC_KEY "${REPO_PUBLIC_KEY}")
set(CPACK_VESTREL_GPG "${VESTREL_GPG}")
set(CPACK_PRE_BUILD_SCRIPTS ${VESTREL_PACKAGING_DIR}/PackageFiles.cmake)
include(CPack)
