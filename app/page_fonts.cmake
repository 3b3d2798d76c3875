# tervik_page_fonts(page_dir package_dir): makes sure every "fonts/NAME.woff2" that page_dir's
# style.css names is in page_dir/fonts, copied from package_dir when the package has it; a font
# that is neither there nor in the package stops the configuration with the way to get it.
function(tervik_page_fonts page_dir package_dir)
  if(NOT EXISTS ${page_dir}/style.css)
    return()
  endif()
  file(READ ${page_dir}/style.css css)
  string(REGEX MATCHALL "url\\(fonts/[A-Za-z0-9._-]+\\.woff2\\)" refs "${css}")
  set(missing "")
  foreach(ref ${refs})
    string(REGEX REPLACE "^url\\(fonts/(.*)\\)$" "\\1" name "${ref}")
    # The package's copy wins: a file cut short by an interrupted copy, or left from an older
    # package, is replaced.
    if(EXISTS ${package_dir}/${name})
      file(MAKE_DIRECTORY ${page_dir}/fonts)
      file(COPY_FILE ${package_dir}/${name} ${page_dir}/fonts/${name} ONLY_IF_DIFFERENT)
    elseif(NOT EXISTS ${page_dir}/fonts/${name})
      list(APPEND missing ${name})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " names)
    message(FATAL_ERROR "app: the page's font files are missing (${names}) and the npm package "
      "@fontsource/oswald is not in app/frontend/node_modules. Run `bash scripts/setup.sh` (or "
      "`npm ci` in app/frontend), then configure again; a window without its font is not built.")
  endif()
endfunction()
