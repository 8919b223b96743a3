#pragma once
// Status codes that the data sockets, the network sockets and the socket transport throw.

#include <cstdint>

enum : int32_t {
    kDataSocketIOErr = -36,               // descriptor or stream I/O failed
    kDataSocketEndOfData = -39,           // a source ends before its known length
    kDataSocketParamErr = -50,            // bad argument, address or descriptor
    kBitSourceShortErr = -111,            // a bit reader has fewer bits than a caller requires
    kDataSocketRefused = -1278,           // a closed queue or a full cache takes no more
    kNetworkBindErr = -3171,              // bind failed
    kNetworkDeadlineErr = -30393,         // a wait reached its deadline
    kNetworkSelectErr = -30394,           // select failed
    kNetworkConnectErr = -30395,          // the connection was not made
    kNetworkConnectionLostErr = -30396,   // connection lost, or no service link
    kNetworkDescriptorRangeErr = -30397,  // a watched descriptor is above 1023
};
