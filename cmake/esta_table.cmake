# The ESTA manufacturer IDs that Debian's ola package lists become a sorted
# table compiled into qm_base. The generator writes plain C++, so a
# cross build gets the same table.
set(OLA_PIDS_DIR /usr/share/ola/pids CACHE PATH "Folder of OLA's RDM parameter listings (Debian's ola)")
set(ESTA_LISTING ${OLA_PIDS_DIR}/manufacturer_pids.proto)
if(NOT EXISTS ${ESTA_LISTING})
  message(FATAL_ERROR "${ESTA_LISTING} is missing: install Debian's ola package (scripts/setup.sh), "
                      "or point OLA_PIDS_DIR at a folder with OLA's manufacturer_pids.proto")
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ESTA_CPP ${CMAKE_BINARY_DIR}/esta_table.cpp)
add_custom_command(
  OUTPUT ${ESTA_CPP}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/esta_table.py ${ESTA_CPP} ${ESTA_LISTING}
  DEPENDS ${ESTA_LISTING} ${CMAKE_SOURCE_DIR}/cmake/esta_table.py
  COMMENT "Building the ESTA manufacturer table"
  VERBATIM)
target_sources(qm_base PRIVATE ${ESTA_CPP})
