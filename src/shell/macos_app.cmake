# The status-bar program on macOS: quellmark.app, an AppKit program over the
# same core, signed ad hoc (notifications need a signed bundle). No GTK and no
# module loading: AppKit is part of the system.
enable_language(OBJCXX)

find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_program(ICONUTIL iconutil REQUIRED)
find_program(CODESIGN codesign REQUIRED)

set(bundle_icon ${CMAKE_CURRENT_BINARY_DIR}/${MACOS_BUNDLE_ICON}.icns)
add_custom_command(
  OUTPUT ${bundle_icon}
  COMMAND ${CMAKE_COMMAND} -DSVG=${PROJECT_SOURCE_DIR}/packaging/quellmark.svg -DICNS=${bundle_icon}
          -DRSVG_CONVERT=${RSVG_CONVERT} -DICONUTIL=${ICONUTIL}
          -P ${PROJECT_SOURCE_DIR}/packaging/macos/make_icns.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/quellmark.svg ${PROJECT_SOURCE_DIR}/packaging/macos/make_icns.cmake
  COMMENT "Rendering the bundle's icon")
set_source_files_properties(${bundle_icon} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)

add_executable(quellmark MACOSX_BUNDLE mac_main.mm appkit_toolkit.mm ${bundle_icon})
target_compile_options(quellmark PRIVATE -fobjc-arc)
target_link_libraries(quellmark PRIVATE quellmark_shell_logic quellmark_warnings
  "-framework AppKit" "-framework UserNotifications" "-framework ServiceManagement")
set_target_properties(quellmark PROPERTIES
  OUTPUT_NAME ${MACOS_BUNDLE_EXECUTABLE}
  MACOSX_BUNDLE_INFO_PLIST ${CMAKE_CURRENT_BINARY_DIR}/Info.plist
  # Installing then copies the bundle as built, and its signature stays valid.
  BUILD_WITH_INSTALL_RPATH ON)
add_custom_command(TARGET quellmark POST_BUILD
  COMMAND ${CODESIGN} --force --sign - $<TARGET_BUNDLE_DIR:quellmark>
  COMMENT "Signing quellmark.app ad hoc")

install(TARGETS quellmark BUNDLE DESTINATION . COMPONENT macos_app)

if(QUELLMARK_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(quellmark_shell_tests ${SHELL_TEST_SOURCES})
  target_link_libraries(quellmark_shell_tests PRIVATE
    quellmark_shell_logic quellmark_testing GTest::gtest_main quellmark_warnings)
  gtest_discover_tests(quellmark_shell_tests DISCOVERY_TIMEOUT 60)
endif()
