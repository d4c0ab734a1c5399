# Text files compiled into a target, each as a generated header of its own
# that holds the file's bytes: halvo_embed_text(target file header namespace
# name) makes `name` (a std::string_view) in `namespace`, from `file` under
# src/, and puts the header on `target`'s private include path.
function(halvo_embed_text target file header namespace name)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(path ${dir}/${header})
  add_custom_command(
    OUTPUT ${path}
    COMMAND ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/embed_text.py
            ${CMAKE_CURRENT_SOURCE_DIR}/${file} ${path} ${namespace} ${name}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/embed_text.py ${CMAKE_CURRENT_SOURCE_DIR}/${file}
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE ${path})
  target_include_directories(${target} PRIVATE ${dir})
endfunction()

# Every shell script under src/: `sh -n`, and shellcheck, which counts as
# skipped where the machine lacks it.
function(halvo_check_shell_scripts)
  file(GLOB_RECURSE scripts CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.sh)
  foreach(script ${scripts})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${script})
    add_test(NAME shell.syntax.${rel} COMMAND sh -n ${script})
    add_test(NAME shell.shellcheck.${rel}
             COMMAND sh -c "command -v shellcheck >/dev/null || exit 77; exec shellcheck -s sh \"$0\"" ${script})
    set_tests_properties(shell.shellcheck.${rel} PROPERTIES SKIP_RETURN_CODE 77)
  endforeach()
endfunction()
