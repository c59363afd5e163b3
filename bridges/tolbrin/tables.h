// Device and metric tables built from the agent's value reports.
#pragma once
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

// A reported number that is no integer (json-c holds it as a double): its
// value, and the float nearest to its digits as reported (a float taken
// from the double could round twice).
struct reported_real {
    bool set = false;
    double value = 0;
    float nearest_float = 0;
};

struct metric_entry {
    std::string device_id;
    std::string value;  // the reported text (a number's digits as reported, or the
                        // shortest text of its double when they pass 255 characters)
    reported_real real; // set when the value is such a number
    std::string name;  // pubtopic "/" fieldname: the key of the table
    uint32_t datatype = 0;
};

// Records in insertion order; addresses stay valid until a record is removed.
struct metric_table {
    std::list<metric_entry> records;
};

struct device_entry {
    std::string name;
    std::list<metric_entry *> metrics;  // metric_ref list, newest first
    int birth_pending = 0;
};

// Devices in insertion order; devices are never removed while running.
struct device_table {
    std::list<device_entry> devices;
};

// A table text holds SETTING_TEXT_MAX characters. A longer one is refused
// whole, never cut (cut, it would name another point or metric, or show
// another value): false, after "<what> too long(N), refused" on the log
// target.
bool table_text_fits(const std::string &text, const char *what);

std::unique_ptr<metric_table> metric_table_new();
std::unique_ptr<device_table> device_table_new();

// Appends a record with that device id; returns it, or null.
metric_entry *metric_append(metric_table *t, const char *device_id);
metric_entry *metric_find(metric_table *t, const char *name);
// Removes exactly that record; 0, or -1 when it is not in the table.
int metric_remove(metric_table *t, metric_entry *m);
void metric_table_clear(metric_table *t);

device_entry *device_find(device_table *t, const char *name);
device_entry *device_find_or_add(device_table *t, metric_entry *m);
device_entry *device_add_metric_ref(device_entry *d, metric_entry *m);
void device_remove_metric_ref(device_entry *d, const metric_entry *m);
void dump_devices(const device_table *t);

// The agent's data-type code to a Sparkplug datatype (0 = none).
uint32_t sparkplug_datatype(int agent_code);

bool is_system_point(const char *id);

struct agent_report {
    std::string id;
    std::string value;
    reported_real real;
    int data_type = 0;
    std::string fieldname;
    int alive = 0;
};
// Reads the first object of a report text; 0, or -1 after a parse error
// or refusal line on the log target (an id, fieldname or text value too
// long for a table text refuses the report whole).
int parse_agent_data(const char *text, agent_report &out);

// The tables and the lock that guards them.
extern std::mutex table_mutex;
extern std::unique_ptr<metric_table> metrics;
extern std::unique_ptr<device_table> devices;
