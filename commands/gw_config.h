// Remote configuration of a Modbus device block ("channel") by a JSON
// array of GW parameters, possibly split over several commands. A
// complete channel is rebuilt in the poll list as preload blocks
// ("channel_<n>", then "channel_<n>_1", ... when the values take more than
// one read carries) and one point entry per value reading from its block.
#pragma once
#include <string>

#include "core/cmd_entry.h"

// What has been collected so far (one set for the program). Each
// parameter counts once however often it arrives.
struct gw_collect {
    int channel = -1;      // channel being collected, -1 none
    unsigned have = 0;     // bit per parameter collected for it
    int protocol = 0;      // 0 Modbus RTU, 1 Modbus TCP
    int slave = 0;
    int area = 0;          // 0 coils, 1 discrete inputs, 3 input registers, else holding
    int start = 0;
    int count = 0;
    int datatype = 0;
    int tcp_port = 0;
    std::string tcp_ip;
    int serial_port = 1;
};

// Snapshot and restore of the collection.
gw_collect gw_collect_get(void);
void gw_collect_set(const gw_collect &state);

// A command offered to several channels is collected once: one gw_offer
// per command, passed to gw_offer_begin before each offer, takes the
// collection back to where it stood before the first.
struct gw_offer {
    bool offered = false;
    gw_collect before;
};
void gw_offer_begin(gw_offer &offer);

// Channel of a GW id, -1 for an id outside the scheme.
int gw_id_channel(const char *id);
// 0 when the first eight characters of id are prefix and number ("%02d").
int gw_id_match(const char *id, const char *prefix, int number);

// Rebuilds one channel in list (removing the old blocks and their points):
// 0 when built, 1 when only the old blocks were removed (no values), -1
// (logged, list unchanged) when it cannot be built: registers past 65535,
// no device to reach (no TCP address, a serial port the bridge map does
// not name, a protocol other than RTU and TCP).
int gw_channel_build(cmd_list list, int cls, int protocol, int slave, int area, int start, int count,
                      int datatype, int channel, const char *tcp_ip, int tcp_port, int serial_port);
