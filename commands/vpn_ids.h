// Ids of the VPN commands and status reports: the agent dispatches and
// answers them, quessen routes texts naming them to the VPN client's
// queue. Constants only, for programs that link none of the commands.
#pragma once

constexpr char VPN_REGISTER[] = "Command_VPN_Register";
constexpr char VPN_GETKEY[] = "Command_VPN_Getkey";
constexpr char VPN_DISCONNECT[] = "Command_VPN_Disconnect";
constexpr char VPN_CONNECT[] = "Command_VPN_Connect";
constexpr char VPN_PARAMETER[] = "Command_VPN_Parameter";
constexpr char VPN_DISCONNECTED[] = "Command_VPN_Disconnected";
constexpr char VPN_CONNECTED[] = "Command_VPN_Connected";
constexpr char VPN_BIND_READY[] = "Command_VPN_BindReady";
constexpr char VPN_BIND_INFO[] = "Command_VPN_BindInfo";

// Requests the VPN client answers with "<id>_res".
inline constexpr const char *vpn_request_ids[] = {VPN_REGISTER, VPN_GETKEY, VPN_DISCONNECT, VPN_CONNECT,
                                                  VPN_PARAMETER};
// The nine commands the agent takes: the requests and the client's state
// reports.
inline constexpr const char *vpn_command_ids[] = {VPN_REGISTER,     VPN_GETKEY,    VPN_DISCONNECT,
                                                  VPN_CONNECT,      VPN_DISCONNECTED, VPN_CONNECTED,
                                                  VPN_BIND_READY,   VPN_BIND_INFO, VPN_PARAMETER};
// Status ids the VPN client reports.
inline constexpr const char *vpn_status_ids[] = {"Command_mach_wanip", "Command_mach_lanip", "Alert_VPN_Connected",
                                                 "Alert_VPN_RequestConn", "Alert_VPN_RequestDis"};
