// The end-point record and its lists.
#pragma once
#include <cstdint>

#include "core/frames.h"

enum cmd_type {
    TYPE_RAW = 0,
    TYPE_RTU = 1,
    TYPE_ASCII = 2,
    TYPE_TCP = 3,
    TYPE_CUST = 4,
    TYPE_SNMP = 5,
    TYPE_VPN = 6,
    TYPE_BLE = 7,
    TYPE_META = 254,
};

enum cmd_origin {
    ORIGIN_MAIN = 0,
    ORIGIN_SECOND = 1,
    ORIGIN_BUILTIN = 255,
};

struct cmd_entry {
    frame_block query_frame;
    frame_block write_frame;
    char *fieldname;
    char *fieldvalue;
    char *nodeid;
    int32_t type;
    char *serial;
    char *ip;
    int32_t port;
    char *oid;
    int32_t addrstart;
    int32_t datalength;
    int32_t verify;
    int32_t threshold;
    int32_t datatype;
    int32_t encode;
    char *expr;
    char *subscribe;
    char *onoff;
    int32_t query_count;
    char *query_value;
    uint8_t *query_raw;
    int32_t query_raw_len;
    int32_t changed;
    int32_t mask;
    char *cust_cmd;
    char *cmmstr_r;
    char *cmmstr_w;
    char *alias;
    cmd_entry *next;
    cmd_entry *trigger;
    cmd_entry *preload;
    cmd_entry *preload_next;
    cmd_entry *preload_prev;
    cmd_entry *group_next;
    cmd_entry *group_prev;
    int32_t write_pending;
    int32_t origin;
    int32_t channel;
    int32_t alive;
    int32_t fail_count;
};

// A list is its head record ("header").
typedef cmd_entry *cmd_list;
