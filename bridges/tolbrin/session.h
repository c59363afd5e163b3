// MQTT session of the edge node: client set-up, TLS, connect and the
// network loop with its publishing passes.
#pragma once

struct mosquitto;

void connect_callback(mosquitto *c, void *user, int rc);
void subscribe_callback(mosquitto *c, void *user, int mid, int qos_count, const int *granted_qos);
void log_callback(mosquitto *c, void *user, int level, const char *text);

// One publishing pass after a good loop call: takes the pending request
// and publishes by it (data or a full rebirth).
void publish_pass(mosquitto *c);

// Connects, reconnects and publishes until exit is requested.
void mqtt_session_run();

// Destroys the client, if any, and cleans the library up (exit path).
void mqtt_session_close();
