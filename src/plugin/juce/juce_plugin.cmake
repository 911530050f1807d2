# The plug-in bundles (VST3, LV2) built with JUCE from the distribution. Included from
# CMakeLists.txt, itself added only when TAVLIN_BUILD_PLUGIN is on.
find_package(JUCE CONFIG REQUIRED)

set(TAVLIN_LV2_URI "https://kelvadorine.com/plugins/sonovane" CACHE INTERNAL "The LV2 plug-in URI")

juce_add_plugin(tavlin_plugin
  PRODUCT_NAME "Kelvadorine Sonovane"
  PLUGIN_NAME "Kelvadorine Sonovane"
  COMPANY_NAME "Kelvadorine"
  COMPANY_WEBSITE "https://kelvadorine.com"
  BUNDLE_ID "com.kelvadorine.tavlin.plugin"
  PLUGIN_MANUFACTURER_CODE Kelv
  PLUGIN_CODE Sonv
  DESCRIPTION "Multichannel speaker beds to binaural stereo"
  FORMATS VST3 LV2
  IS_SYNTH FALSE
  NEEDS_MIDI_INPUT FALSE
  NEEDS_MIDI_OUTPUT FALSE
  IS_MIDI_EFFECT FALSE
  EDITOR_WANTS_KEYBOARD_FOCUS FALSE
  COPY_PLUGIN_AFTER_BUILD FALSE
  VST3_CATEGORIES Fx Spatial
  LV2URI "${TAVLIN_LV2_URI}"
  NEEDS_CURL FALSE
  NEEDS_WEB_BROWSER FALSE)

target_sources(tavlin_plugin PRIVATE plugin_processor.cpp plugin_editor_juce.cpp)
# Only our own sources get the project's warnings; JUCE's module sources compile as shipped.
set_source_files_properties(plugin_processor.cpp plugin_editor_juce.cpp PROPERTIES
  COMPILE_OPTIONS "-Wall;-Wextra;$<$<BOOL:${TAVLIN_WERROR}>:-Werror>")

target_compile_definitions(tavlin_plugin PUBLIC
  # The distribution's JUCE reads the LV2 URI only from this definition.
  JucePlugin_LV2URI="${TAVLIN_LV2_URI}"
  JUCE_WEB_BROWSER=0
  JUCE_USE_CURL=0
  JUCE_VST3_CAN_REPLACE_VST2=0
  # The distribution strips JUCE's bundled codecs.
  JUCE_USE_FLAC=0
  JUCE_USE_OGGVORBIS=0
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_REPORT_APP_USAGE=0)

target_link_libraries(tavlin_plugin
  PRIVATE tavlin_plugin_core tavlin_plugin_editor tavlin_editor_link tavlin_meters tavlin_mixer juce::juce_audio_processors
    juce::juce_gui_extra
  PUBLIC juce::juce_recommended_config_flags juce::juce_recommended_warning_flags)

# The LV2 entry points are JUCE's wrapper plus the parameters' control ports (see
# lv2_entry.cpp): JUCE's own entry points are renamed so that ours can call them.
target_sources(tavlin_plugin_LV2 PRIVATE lv2_entry.cpp)
target_link_libraries(tavlin_plugin_LV2 PRIVATE tavlin_lv2_description)
set_source_files_properties(lv2_entry.cpp PROPERTIES
  COMPILE_OPTIONS "-Wall;-Wextra;$<$<BOOL:${TAVLIN_WERROR}>:-Werror>")
get_target_property(juce_lv2_client_sources juce::juce_audio_plugin_client_LV2 INTERFACE_SOURCES)
list(FILTER juce_lv2_client_sources INCLUDE REGEX "juce_audio_plugin_client_LV2\\.cpp$")
if(NOT juce_lv2_client_sources)
  message(FATAL_ERROR "JUCE's LV2 wrapper source was not found; the LV2 entry points cannot wrap it")
endif()
set_source_files_properties(${juce_lv2_client_sources} PROPERTIES
  COMPILE_DEFINITIONS "lv2_descriptor=juce_lv2_descriptor;lv2ui_descriptor=juce_lv2ui_descriptor")

# JUCE's wrapper writes the bundle's Turtle description after linking; this step, added
# after it, corrects that description (see core/lv2_description.h).
add_dependencies(tavlin_plugin_LV2 tavlin_lv2_description_tool)
add_custom_command(TARGET tavlin_plugin_LV2 POST_BUILD
  COMMAND tavlin_lv2_description_tool "$<TARGET_FILE_DIR:tavlin_plugin_LV2>"
  VERBATIM)

# The editor's UI helper and its page sit next to the plug-in's binary in each bundle, where
# the editor looks for them.
foreach(format VST3 LV2)
  add_dependencies(tavlin_plugin_${format} tavlin_editor_helper)
  # A new helper alone relinks nothing of the plug-in, so the copy below would keep the old one
  # in the bundle: the bundle's binary is made to depend on the helper's.
  set_property(TARGET tavlin_plugin_${format} APPEND PROPERTY LINK_DEPENDS "$<TARGET_FILE:tavlin_editor_helper>")
  add_custom_command(TARGET tavlin_plugin_${format} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:tavlin_editor_helper>" "$<TARGET_FILE_DIR:tavlin_plugin_${format}>/"
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/html -DDESTINATION=$<TARGET_FILE_DIR:tavlin_plugin_${format}>/html
      -P ${PROJECT_SOURCE_DIR}/cmake/copy_folder_if_present.cmake
    VERBATIM)
endforeach()

# Installed where hosts scan on Linux (lib/vst3, lib/lv2), each bundle whole with its helper and
# pages. `cmake --install --strip` strips the bundles' binaries too.
get_target_property(tavlin_vst3_bundle tavlin_plugin_VST3 JUCE_PLUGIN_ARTEFACT_FILE)
install(DIRECTORY "${tavlin_vst3_bundle}" DESTINATION lib/vst3 USE_SOURCE_PERMISSIONS)
install(DIRECTORY "$<TARGET_FILE_DIR:tavlin_plugin_LV2>" DESTINATION lib/lv2 USE_SOURCE_PERMISSIONS)
install(CODE "set(tavlin_strip \"${CMAKE_STRIP}\")")
install(CODE [[
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(bundle "lib/vst3/Kelvadorine Sonovane.vst3" "lib/lv2/Kelvadorine Sonovane.lv2")
      file(GLOB_RECURSE binaries "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${bundle}/*.so"
                                 "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${bundle}/tavlin_editor_helper")
      foreach(binary IN LISTS binaries)
        execute_process(COMMAND "${tavlin_strip}" --strip-unneeded "${binary}" COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
    endforeach()
  endif()
]])
