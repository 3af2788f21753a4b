# Free TCP ports for the scripts that start servers on loopback (sourced, not run).
#
# Ports come from below the kernel's range of ephemeral ports: clients' short connections take
# ports from that range (and leave them in TIME_WAIT), so a port found free there may be taken
# by the time a server binds it. `take_port NAME` sets the variable NAME to a port that nothing
# listens on and that no earlier call handed out; it is called directly, not in $(...), so that
# the ports handed out are remembered. It returns 1 when it found none.
read -r ephemeral_low _ </proc/sys/net/ipv4/ip_local_port_range
port_base=10000
port_span=$((ephemeral_low > port_base + 1000 ? ephemeral_low - port_base : 20000))
used_ports=" "
take_port() {
  local p
  for _ in $(seq 100); do
    p=$((port_base + RANDOM % port_span))
    [[ $used_ports == *" $p "* ]] && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      used_ports+="$p "
      printf -v "$1" %s "$p"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}
