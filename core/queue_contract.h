// What every program of the gateway agrees on about its System V queues:
// the keys, the message record, and the pid files whose presence tells a
// sender that a reader runs. Constants and layouts, and two helpers the
// agent library defines: a program that links none of it includes the
// header as well and leaves the helpers alone.
#pragma once
#include <sys/types.h>

#include <cstddef>

// Queue keys, by the program (or publisher) that reads the queue.
constexpr key_t QUEUE_KEY_MQTT = 1234;       // MQTT publisher, "corvane_zvmode" 0
constexpr key_t QUEUE_KEY_CORVANE = 1235;    // corvane's inbound commands
constexpr key_t QUEUE_KEY_COAP = 1236;       // havrel
constexpr key_t QUEUE_KEY_AWS = 1237;
constexpr key_t QUEUE_KEY_LWM2M = 1238;
constexpr key_t QUEUE_KEY_TOLBRIN = 1239;    // value reports, both tolbrin instances
constexpr key_t QUEUE_KEY_ZVMQTT = 1241;     // MQTT publisher, "corvane_zvmode" 1
constexpr key_t QUEUE_KEY_ZVAGENT = 1242;    // VPN commands
constexpr key_t QUEUE_KEY_PELGRAMQTT = 1243; // MQTT publisher, "corvane_zvmode" 2
constexpr key_t QUEUE_KEY_DRISTEL = 1244;    // dristel's inbound commands
constexpr key_t QUEUE_KEY_KANDOR = 1245;
constexpr key_t QUEUE_KEY_WELMAR = 1246;

// Every message of the system: type 1 plus at most 1500 bytes of text.
// The record holds one byte more, so that a received text can be
// terminated in place.
enum { QUEUE_TEXT_MAX = 1500, QUEUE_MSG_TYPE = 1 };
struct queue_msg {
    long mtype;
    char mtext[QUEUE_TEXT_MAX + 1];
};

// While this file exists (an upgrade runs) the programs' workers idle:
// nothing is read from a queue, no device is polled.
constexpr char UPGRADE_LOCK_FILE[] = "/tmp/upgrading.lock";

// Pid files of the programs that read a queue.
constexpr char PIDFILE_CORVANE[] = "/var/run/corvane.pid";
constexpr char PIDFILE_DRISTEL[] = "/var/run/dristel.pid";
constexpr char PIDFILE_HAVREL[] = "/var/run/havrel.pid";
constexpr char PIDFILE_TOLBRIN[] = "/var/run/tolbrin.pid";
constexpr char PIDFILE_TOLBRINIG[] = "/var/run/tolbrinig.pid";

// The publishers a value report goes to, in their fixed order: one send
// to the key for each entry that has one of its pid files present.
struct publisher_entry {
    const char *pidfiles[3];
    key_t key; // 0: the MQTT key that "corvane_zvmode" chooses
};
inline constexpr publisher_entry publisher_table[] = {
    {{"/var/run/marvish_publish.pid", "/var/run/zvmqtt_publish.pid", "/var/run/pelgramqtt_publish.pid"}, 0},
    {{PIDFILE_HAVREL, nullptr, nullptr}, QUEUE_KEY_COAP},
    {{"/var/run/fennick.pid", nullptr, nullptr}, QUEUE_KEY_AWS},
    {{"/var/run/gorvath.pid", nullptr, nullptr}, QUEUE_KEY_LWM2M},
    {{PIDFILE_TOLBRIN, nullptr, nullptr}, QUEUE_KEY_TOLBRIN},
    {{PIDFILE_TOLBRINIG, nullptr, nullptr}, QUEUE_KEY_TOLBRIN},
    {{"/var/run/welmar.pid", nullptr, nullptr}, QUEUE_KEY_WELMAR},
};

// MQTT publisher key of a "corvane_zvmode" value.
constexpr key_t mqtt_queue_key(int zvmode) {
    return zvmode == 1 ? QUEUE_KEY_ZVMQTT : zvmode == 2 ? QUEUE_KEY_PELGRAMQTT : QUEUE_KEY_MQTT;
}

// The names a command sender knows queues by, in its usage order.
struct queue_name_entry {
    const char *name;
    key_t key;
};
inline constexpr queue_name_entry queue_name_table[] = {
    {"corvane", QUEUE_KEY_CORVANE}, {"mqtt", QUEUE_KEY_MQTT},         {"coap", QUEUE_KEY_COAP},
    {"aws", QUEUE_KEY_AWS},         {"lwm2m", QUEUE_KEY_LWM2M},       {"tolbrin", QUEUE_KEY_TOLBRIN},
    {"zvmqtt", QUEUE_KEY_ZVMQTT},   {"zvagent", QUEUE_KEY_ZVAGENT},   {"pelgramqtt", QUEUE_KEY_PELGRAMQTT},
    {"dristel", QUEUE_KEY_DRISTEL}, {"kandor", QUEUE_KEY_KANDOR},
};

// Sets the byte limit of an existing queue; 0, or -1 (logged at 1).
int queue_set_size(key_t key, int bytes);
// 0 when a message of size bytes fits the queue's free bytes (the queue is
// created when missing), else -1.
int queue_has_room(key_t key, size_t size);
