# Run by cpack for each package after it has installed the files, before it packs them
# (CPACK_PRE_BUILD_SCRIPTS): what only one kind of package carries.
#
# The .deb gets the apt source of our repository and the key the repository is signed with,
# so that apt, and the software centres over it, update an installed app. The source is a
# plain file of the package rather than a conffile: removing the package removes it with the
# key, where a conffile left behind would point apt at a repository it can no longer check.
# The .rpm leaves out the Debian changelog; rpm keeps its own in the package's header.
set(stage "${CPACK_TEMPORARY_DIRECTORY}")

if(CPACK_GENERATOR STREQUAL "RPM")
  file(REMOVE "${stage}/usr/share/doc/vestrel/changelog.Debian.gz")
  return()
endif()
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
if(CPACK_VESTREL_REPO_PUBLIC_KEY STREQUAL "")
  message(STATUS "No repository key (REPO_PUBLIC_KEY): the .deb carries no apt source")
  return()
endif()
if(NOT CPACK_VESTREL_GPG)
  message(FATAL_ERROR "gpg is needed to package the repository key")
endif()

# gpg only reads the file here, but it wants a home of its own; nothing is imported into it.
set(gnupghome "${CPACK_TEMPORARY_DIRECTORY}-gnupg")
file(REMOVE_RECURSE "${gnupghome}")
file(MAKE_DIRECTORY "${gnupghome}")
file(CHMOD "${gnupghome}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(gpg "${CPACK_VESTREL_GPG}" --batch --no-options --homedir "${gnupghome}")

# A secret key must never end up in a package: only a file of public keys is taken. The
# packets are read as they stand, which needs no agent and unlocks nothing.
execute_process(
  COMMAND ${gpg} --list-packets "${CPACK_VESTREL_REPO_PUBLIC_KEY}"
  OUTPUT_VARIABLE packets RESULT_VARIABLE status ERROR_QUIET)
if(packets MATCHES ":secret (sub )?key packet:")
  message(FATAL_ERROR "${CPACK_VESTREL_REPO_PUBLIC_KEY} holds a secret key; give its public part "
                      "(gpg --export)")
endif()
execute_process(
  COMMAND ${gpg} --with-colons --show-keys "${CPACK_VESTREL_REPO_PUBLIC_KEY}"
  OUTPUT_VARIABLE records RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT records MATCHES "(^|\n)pub:")
  message(FATAL_ERROR "${CPACK_VESTREL_REPO_PUBLIC_KEY} holds no OpenPGP public key: ${errors}")
endif()

set(keyring_dir "${stage}/usr/share/keyrings")
set(keyring "${keyring_dir}/vestrel-archive-keyring.gpg")
set(sources_dir "${stage}/etc/apt/sources.list.d")
file(MAKE_DIRECTORY "${keyring_dir}" "${sources_dir}")
# apt reads binary keyrings on every release we support; armored ones only on newer ones.
file(READ "${CPACK_VESTREL_REPO_PUBLIC_KEY}" head LIMIT 64)
if(head MATCHES "-----BEGIN PGP")
  execute_process(
    COMMAND ${gpg} --yes --dearmor --output "${keyring}"
            "${CPACK_VESTREL_REPO_PUBLIC_KEY}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not read ${CPACK_VESTREL_REPO_PUBLIC_KEY}")
  endif()
else()
  file(COPY_FILE "${CPACK_VESTREL_REPO_PUBLIC_KEY}" "${keyring}")
endif()
file(REMOVE_RECURSE "${gnupghome}")

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
# The suite and component are those scripts/make-repo.sh writes.
file(WRITE "${sources_dir}/vestrel.sources"
"# Updates of the Vestrel app, installed with the vestrel package.
Types: deb
URIs: ${CPACK_VESTREL_REPO_URL}
Suites: stable
Components: main
Architectures: ${arch}
Signed-By: /usr/share/keyrings/vestrel-archive-keyring.gpg
")

# The modes a system file needs, whatever the umask of whoever packs.
file(CHMOD "${keyring}" "${sources_dir}/vestrel.sources"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(CHMOD "${stage}/etc" "${stage}/etc/apt" "${sources_dir}" "${keyring_dir}"
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE)
