// Discovery and node sign-up commands of the SNMP-agent list.
#pragma once
#include "commands/snmp_nodes.h"
#include "core/cmd_entry.h"

#define DISCOVERY_LIST_FILE "/tmp/.snmp_discovery_ip_list"
#define DISCOVERY_RESULT_FILE "/tmp/.snmp_discovery_ip_list_res"
#define DISCOVERY_PID_FILE "/var/run/lunrick.pid"
#define DISCOVERY_INTERRUPT_FILE "/tmp/Command_Discovery_Interrupt"
#define DISCOVERY_PROGRAM "/usr/sbin/lunrick"
#define DISCOVERY_LOG_FILE "/var/log/corvane.log"

// Largest range a discovery accepts: the list is written while the
// channel's locks are held.
enum { DISCOVERY_RANGE_MAX = 65536 };

int do_snmp_cmd_discovery(cmd_entry *e, const char *range);
int do_snmp_cmd_discovery_res(cmd_entry *e, const char *result);
int do_snmp_cmd_check(cmd_entry *e);
int do_snmp_cmd_signup(node_entry *nodes, cmd_entry *e, const char *ip);
int do_snmp_cmd_signout(node_entry *nodes, cmd_entry *e, const char *ip);
int do_snmp_cmd_clear(node_entry *nodes, cmd_entry *e);
int do_snmp_cmd_interrupt(node_entry *nodes, cmd_entry *e, const char *arg);

// Test knobs: the pause between the checks of a running interrupt, and
// the discovery program started.
void snmp_interrupt_set_pause_ms(int ms);
void snmp_discovery_set_program(const char *path);
