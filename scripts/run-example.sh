#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the service and runs it on a copy of the bundled
# example (run/ holds the copy, the log file and the crash records), together with a local
# mosquitto broker and a Modbus TCP simulator on free ports. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh release klvmanager klvctl klv-modbus-sim

# A free loopback port: nothing answers on it.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

rm -rf run && mkdir -p run/broker && cp -r examples/configs run/configs
chmod 777 run/broker
mqtt_port="$(free_port)"
modbus_port="$(free_port)"
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$mqtt_port" >run/broker/mosquitto.conf

pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; }
trap cleanup EXIT INT TERM
/usr/sbin/mosquitto -c run/broker/mosquitto.conf >run/broker/mosquitto.log 2>&1 &
pids+=($!)
build/klv-modbus-sim "$modbus_port" >run/modbus-sim.log 2>&1 &
pids+=($!)

# Point the example devices at the local broker and the simulator.
sed -i "s|tcp://127.0.0.1:1883|tcp://127.0.0.1:$mqtt_port|" run/configs/*/provider.json run/configs/sensors.globalid/000*.json
sed -i "s|127.0.0.1:5020|127.0.0.1:$modbus_port|" run/configs/boiler-room.globalid/0002.json run/configs/heating.globalid/0004.json

cat <<INFO
broker:    tcp://127.0.0.1:$mqtt_port
simulator: 127.0.0.1:$modbus_port (Modbus TCP)
Values of the boiler, every five seconds and on change, in another terminal:
  mosquitto_sub -h 127.0.0.1 -p $mqtt_port -t '/demo/boiler-room/values/#' -v
Two heated floors sharing one power group:
  mosquitto_sub -h 127.0.0.1 -p $mqtt_port -t '/demo/heating/values/#' -v
Values taken from plain and JSON topics (send one, watch the other):
  mosquitto_sub -h 127.0.0.1 -p $mqtt_port -t '/demo/sensors/values/#' -v
  mosquitto_pub -h 127.0.0.1 -p $mqtt_port -t sensors/room/state -m '{"floor":24.5,"hum":41}'
INFO

cd run
export KLV_DIRECTORY=configs
../build/klvmanager "$@"
