// tolbrin's edge node run in-process, for its tests and benchmarks.
#pragma once
#include <string>

#include "bridges/tolbrin/agentqueue.h"
#include "bridges/tolbrin/publish.h"
#include "bridges/tolbrin/settings.h"
#include "bridges/tolbrin/tables.h"

// Default settings with the node's names, empty tables, and publish
// standing in for the broker.
inline void tolbrin_node_fresh(const char *pubtopic, const char *groupid, const char *clientid,
                               mqtt_publish_fn publish)
{
    settings = node_settings();
    settings.pubtopic = pubtopic;
    settings.groupid = groupid;
    settings.clientid = clientid;
    metrics = metric_table_new();
    devices = device_table_new();
    mqtt_publish_hook = publish;
}

// Hands the node an agent's report of one value (value is JSON text).
inline void tolbrin_feed(const std::string &id, const std::string &field, const std::string &value, int type,
                         int alive = 1)
{
    std::string text = "[ { \"id\": \"" + id + "\", \"fieldname\": \"" + field + "\", \"value\": " + value +
                       ", \"data_type\": " + std::to_string(type) + ", \"alive\": " + std::to_string(alive) +
                       " } ]";
    handle_report(text.c_str(), text.size());
}
