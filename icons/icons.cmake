# The application icon: every size is rendered from korvella.svg at build
# time (korvella-render-icon, defined before this file is included), embedded
# as the window icon and installed into the hicolor theme with the .desktop
# entry. Sets KORVELLA_ICON_PNGS.
set(KORVELLA_ICON_SIZES 16 24 32 48 64 256)
set(icon_source ${PROJECT_SOURCE_DIR}/icons/korvella.svg)
set(KORVELLA_ICON_PNGS "")
foreach(size IN LISTS KORVELLA_ICON_SIZES)
  set(dir ${CMAKE_BINARY_DIR}/icons/hicolor/${size}x${size}/apps)
  set(png ${dir}/korvella.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND korvella-render-icon ${icon_source} ${png} ${size}
    DEPENDS korvella-render-icon ${icon_source}
    COMMENT "Rendering the ${size}px icon"
    VERBATIM)
  list(APPEND KORVELLA_ICON_PNGS ${png})
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/icons/com.korvella.desktop.desktop DESTINATION share/applications)
