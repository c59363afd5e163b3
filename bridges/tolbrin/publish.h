// Sparkplug publishing: NBIRTH, DBIRTH, DDATA and DDEATH.
#pragma once
#include <string>

#include "bridges/tolbrin/payload.h"

struct mosquitto;
struct device_entry;
struct metric_entry;

// The library's publish call; tests replace it to capture messages.
typedef int (*mqtt_publish_fn)(mosquitto *client, const char *topic, int len, const void *bytes);
extern mqtt_publish_fn mqtt_publish_hook;

// Adds a table metric with the value converted by its datatype; false when
// the datatype has no conversion (the metric stays out of the payload).
bool add_table_metric(Payload *p, const metric_entry *m);

int publish_nbirth(mosquitto *c);
// Sequence counter to 0, then NBIRTH.
int rebirth_node(mosquitto *c);
// The main-thread publishers take the table lock while they build and send
// (so payloads leave in sequence order); never call them with it held.
int publish_dbirth(mosquitto *c, device_entry *d);
int publish_ddata(mosquitto *c, device_entry *d);
// DBIRTH when the device owes one (the mark is cleared in the same lock
// hold in which its metrics are read), DDATA otherwise.
int publish_device(mosquitto *c, device_entry *d);
// Called with the table lock held (queue thread).
int publish_ddeath(mosquitto *c, const metric_entry *m);

// Topic of a message kind ("NBIRTH", "DBIRTH", ...) for a device ("" none).
std::string sparkplug_topic(const char *kind, const std::string &device);
