// The program's usage text as it must appear, byte for byte (without the newline the
// printer adds).
#pragma once

namespace tarrow::testing {

inline constexpr char kUsageText[] =
    "ostrevaine-server \xE2\x80\x94 the Ostrevaine Tarrow\n"
    "\n"
    "  ostrevaine-server [flags]      run the Tarrow (console)\n"
    "  ostrevaine-server install [flags]   install + start as a Windows service\n"
    "  ostrevaine-server uninstall    stop + remove the service\n"
    "  ostrevaine-server start|stop   control the installed service\n"
    "\n"
    "Run flags (also passed through by install):\n"
    "  -data <dir>     server state directory (default \"data\")\n"
    "  -store <path>   image store dir or UNC share\n"
    "  -addr <addr>    HTTPS listen address (default \":8967\")\n"
    "  -name <name>    server name shown to clients\n"
    "  -no-discovery   disable UDP LAN discovery";

}  // namespace tarrow::testing
