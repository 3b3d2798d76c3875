# The test's next release (cmake -P): SERVICE and WINDOW copied into OUT with one line of their own
# at the end, and engine stand-ins in OUT/engine whose contents name them (they are only carried,
# never run).
file(MAKE_DIRECTORY ${OUT}/engine)
file(COPY_FILE ${SERVICE} ${OUT}/tervik-service.exe)
file(APPEND ${OUT}/tervik-service.exe "\ntervik next release\n")
file(COPY_FILE ${WINDOW} ${OUT}/tervik.exe)
file(APPEND ${OUT}/tervik.exe "\ntervik next release\n")
foreach(f xray.exe geoip.dat geosite.dat wintun.dll)
  file(WRITE ${OUT}/engine/${f} "stand-in ${f}\n")
endforeach()
