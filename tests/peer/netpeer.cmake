# qib-net-peer: the line-driven daemon stand-in of the network provider's tests.
add_executable(qib-net-peer ${CMAKE_CURRENT_LIST_DIR}/netpeer_main.cpp ${CMAKE_CURRENT_LIST_DIR}/netpeer_auth.cpp)
target_link_libraries(qib-net-peer PRIVATE qib_peer)
