# Sourced by the scripts that build what the Debian packages are made of.
# DEBIAN_CMAKE_OPTIONS configures a build for /usr with the compiler and
# linker flags Debian builds its own packages with (hardening included).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
debian_linker_flags=$(dpkg-buildflags --get LDFLAGS)
DEBIAN_CMAKE_OPTIONS=(
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
  -DCMAKE_INSTALL_PREFIX=/usr
  "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
  "-DCMAKE_EXE_LINKER_FLAGS=$debian_linker_flags"
  "-DCMAKE_SHARED_LINKER_FLAGS=$debian_linker_flags"
  "-DCMAKE_MODULE_LINKER_FLAGS=$debian_linker_flags"
)
