# The IEEE registry of hardware-address blocks (Debian's ieee-data listings)
# becomes a sorted table compiled into qm_base. The generator writes
# plain C++, so a cross build gets the same table.
set(IEEE_DATA_DIR /usr/share/ieee-data CACHE PATH "Folder of the IEEE registry listings (Debian's ieee-data)")
set(VENDOR_LISTINGS
  ${IEEE_DATA_DIR}/oui.csv     # MA-L, 24-bit blocks
  ${IEEE_DATA_DIR}/mam.csv     # MA-M, 28-bit blocks
  ${IEEE_DATA_DIR}/oui36.csv   # MA-S, 36-bit blocks
  ${IEEE_DATA_DIR}/iab.csv)    # IAB, the older 36-bit blocks
foreach(listing ${VENDOR_LISTINGS})
  if(NOT EXISTS ${listing})
    message(FATAL_ERROR "${listing} is missing: install Debian's ieee-data package (scripts/setup.sh), "
                        "or point IEEE_DATA_DIR at a folder with the IEEE registry listings")
  endif()
endforeach()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(VENDOR_CPP ${CMAKE_BINARY_DIR}/vendor_table.cpp)
add_custom_command(
  OUTPUT ${VENDOR_CPP}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/vendor_table.py ${VENDOR_CPP} ${VENDOR_LISTINGS}
  DEPENDS ${VENDOR_LISTINGS} ${CMAKE_SOURCE_DIR}/cmake/vendor_table.py
  COMMENT "Building the hardware-address vendor table"
  VERBATIM)
target_sources(qm_base PRIVATE ${VENDOR_CPP})
