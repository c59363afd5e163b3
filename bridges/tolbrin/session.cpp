#include "bridges/tolbrin/session.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridges/tolbrin/commands.h"
#include "bridges/tolbrin/nodefiles.h"
#include "bridges/tolbrin/nodelog.h"
#include "bridges/tolbrin/nodestate.h"
#include "bridges/tolbrin/publish.h"
#include "bridges/tolbrin/settings.h"
#include "bridges/tolbrin/tables.h"

namespace {

bool library_ready = false;
// The broker accepted this client's session (CONNACK 0).
bool session_accepted = false;
// Command subscriptions of this connection still waiting for their SUBACK.
// The node is born only once none is left: a host that answers NBIRTH at
// once with a command must find the subscription in place. The callbacks
// run inside the loop call, on the main thread, like everything else here.
std::vector<int> pending_subscriptions;
bool subscriptions_granted = false;

enum { RETRY_PAUSE_MS = 3000 };

void set_client(mosquitto *c)
{
    std::lock_guard<std::mutex> lock(client_mutex);
    client = c;
}

// Destroys the node's client (no disconnect: the connection is gone or the
// program is ending).
void drop_client()
{
    mosquitto *c;
    {
        std::lock_guard<std::mutex> lock(client_mutex);
        c = client;
        client = nullptr;
    }
    if (!c)
        return;
    mosquitto_destroy(c);
}

// TLS by x509; false when the library refused it (no clear-text fallback).
bool setup_tls(mosquitto *c)
{
    const instance_files &f = instance_paths(settings);
    const char *version = settings.tls_version.empty() ? nullptr : settings.tls_version.c_str();
    if (settings.x509 == 1) {
        if (mosquitto_tls_set(c, f.ca_file, f.tls_dir, f.client_cert, f.client_key, nullptr) != MOSQ_ERR_SUCCESS) {
            log_target("tls set error\n");
            return false;
        }
    } else if (settings.x509 == 2) {
        // Verified against the system's trusted certificates, no client
        // certificate.
        if (mosquitto_int_option(c, MOSQ_OPT_TLS_USE_OS_CERTS, 1) != MOSQ_ERR_SUCCESS) {
            log_target("tls set error\n");
            return false;
        }
    } else {
        return true;
    }
    mosquitto_tls_insecure_set(c, false);
    if (settings.ssl_verify != 0)
        mosquitto_tls_opts_set(c, settings.ssl_verify, version, nullptr);
    return true;
}

// Disconnects and destroys a client that never became the node's client.
void discard_client(mosquitto *c)
{
    mosquitto_disconnect(c);
    mosquitto_destroy(c);
}

// Builds and connects a client; false after a failed attempt. The queue
// thread sees the client only once the connect call has succeeded: a DDEATH
// published through a client inside that call races with it (and stalled
// the queue thread for as long as the connect took).
bool connect_client()
{
    mosquitto *c = mosquitto_new(settings.clientid.c_str(), true, nullptr);
    if (!c) {
        log_target("Error: Out of memory.\n");
        node_exit(1);
    }
    session_accepted = false;
    pending_subscriptions.clear();
    subscriptions_granted = false;
    log_target("Setting up callbacks\n");
    mosquitto_log_callback_set(c, log_callback);
    mosquitto_connect_callback_set(c, connect_callback);
    mosquitto_message_callback_set(c, my_message_callback);
    mosquitto_subscribe_callback_set(c, subscribe_callback);
    if (!settings.account.empty() || !settings.passwd.empty())
        mosquitto_username_pw_set(c, settings.account.c_str(), settings.passwd.c_str());
    std::string will = sparkplug_topic("NDEATH", "");
    mosquitto_will_set(c, will.c_str(), 0, nullptr, 0, false);
    if (!setup_tls(c)) {
        discard_client(c);
        return false;
    }
    int port = read_number(settings.port.c_str());
    if (mosquitto_connect(c, settings.address.c_str(), port, settings.keepalive) != MOSQ_ERR_SUCCESS) {
        log_target("Unable to connect.\n");
        discard_client(c);
        return false;
    }
    set_client(c);
    return true;
}

std::vector<device_entry *> device_snapshot()
{
    std::vector<device_entry *> list;
    std::lock_guard<std::mutex> lock(table_mutex);
    if (devices)
        for (device_entry &d : devices->devices)
            list.push_back(&d);
    return list;
}

}  // namespace

void publish_pass(mosquitto *c)
{
    // A request that arrives during the pass is served by the next one.
    int state = publish_state.exchange(STATE_IDLE);
    if (state == STATE_DATA) {
        for (device_entry *d : device_snapshot()) {
            publish_device(c, d);
            if (node_sleep_ms(1000))
                return;
        }
    } else if (state == STATE_REBIRTH) {
        rebirth_node(c);
        for (device_entry *d : device_snapshot()) {
            publish_dbirth(c, d);
            if (node_sleep_ms(1000))
                return;
        }
    }
}

void connect_callback(mosquitto *c, void *, int rc)
{
    if (rc != 0) {
        log_target("MQTT Connect failed\n");
        return;
    }
    session_accepted = true;
    log_target("Subscribing on CMD topics\n");
    std::string ncmd = sparkplug_topic("NCMD", "");
    std::string dcmd = sparkplug_topic("DCMD", "#");
    pending_subscriptions.clear();
    subscriptions_granted = false;
    for (const std::string *topic : {&ncmd, &dcmd}) {
        int mid = 0;
        if (mosquitto_subscribe(c, &mid, topic->c_str(), 0) == MOSQ_ERR_SUCCESS)
            pending_subscriptions.push_back(mid);
    }
}

void subscribe_callback(mosquitto *, void *, int mid, int qos_count, const int *granted_qos)
{
    log_target("Subscribed (mid: %d): %d", mid, qos_count > 0 ? granted_qos[0] : 0);
    for (int i = 1; i < qos_count; i++)
        log_target(", %d", granted_qos[i]);
    log_target("\n");
    auto it = std::find(pending_subscriptions.begin(), pending_subscriptions.end(), mid);
    if (it == pending_subscriptions.end())
        return;
    pending_subscriptions.erase(it);
    if (pending_subscriptions.empty() && !subscriptions_granted) {
        subscriptions_granted = true;
        publish_state = STATE_REBIRTH;
    }
}

void log_callback(mosquitto *, void *, int, const char *text)
{
    log_target("%s\n", text);
}

void mqtt_session_run()
{
    if (!library_ready) {
        mosquitto_lib_init();
        library_ready = true;
    }
    while (!exit_requested) {
        if (!connect_client()) {
            if (node_sleep_ms(RETRY_PAUSE_MS))
                return;
            set_connect_flag(0);
            continue;
        }
        set_connect_flag(1);
        mosquitto *c = client;  // only this thread changes it
        while (!exit_requested) {
            int rc = mosquitto_loop(c, -1, 1);
            loop_rc = rc;
            if (rc != MOSQ_ERR_SUCCESS) {
                log_target("mosquitto_loop(%d)\n", rc);
                char text[64];
                snprintf(text, sizeof text, "publish fail, error(%d)", rc);
                log_event("iotevent", text);
                set_connect_flag(0);
                bool accepted = session_accepted;
                drop_client();
                // A broker that refused the login must not be hammered.
                if (!accepted && node_sleep_ms(RETRY_PAUSE_MS))
                    return;
                break;
            }
            // Nothing goes out before the birth, and the birth waits for the
            // subscriptions (the subscribe callback asks for it). Until then
            // the loop call itself paces the passes: it waits for the
            // broker's answers, up to a second each.
            if (!subscriptions_granted)
                continue;
            if (node_sleep_ms(1000))
                return;
            publish_pass(c);
        }
    }
}

void mqtt_session_close()
{
    drop_client();
    if (library_ready) {
        mosquitto_lib_cleanup();
        library_ready = false;
    }
}
