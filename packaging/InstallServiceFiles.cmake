# Runs at install time, with the prefix the installation uses: the systemd unit and the unit's
# settings file. A /usr installation (the Debian package) keeps its settings in /etc, others
# in PREFIX/etc; the unit's paths follow.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(TESSALY_SYSCONFDIR /etc)
else()
    set(TESSALY_SYSCONFDIR ${CMAKE_INSTALL_PREFIX}/etc)
endif()
set(TESSALY_SBINDIR ${CMAKE_INSTALL_PREFIX}/${TESSALY_SBINDIR_NAME})
# One folder per destination: installations to other places may run at the same time.
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(stage ${TESSALY_UNIT_STAGE}/${destination})
configure_file(${TESSALY_UNIT_TEMPLATE} ${stage}/tessaly-service.service @ONLY)
file(INSTALL ${stage}/tessaly-service.service
     DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
file(INSTALL ${TESSALY_SERVICE_ENV} DESTINATION ${TESSALY_SYSCONFDIR}/tessaly-service)
