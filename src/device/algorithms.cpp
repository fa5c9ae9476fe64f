/*
 * Builds the table of algorithms an equipment may name. Each entry maps an algorithm text to a
 * description, a flag marking it as a provider, an optional factory and, for providers, an
 * attributes description. The config methods use this registry in three ways:
 * getEquipmentsTypeList lists every entry, getProviderList keeps the flagged ones, and
 * equipmentCreate rejects any algorithm that Find does not know.
 */
#include "device/algorithms.hpp"

#include "providers/modbus_klv/modbus_klv.hpp"
#include "providers/modbus_tcp/modbus_tcp.hpp"
#include "providers/mqtt_basic/mqtt_basic.hpp"
#include "providers/mqtt_json/mqtt_json.hpp"
#include "providers/mqtt_klv/mqtt_klv.hpp"
#include "providers/mqtt_wb/mqtt_wb.hpp"
#include "storage/storage.hpp"
#include "units/data_collector/data_collector.hpp"
#include "units/heater_floor/heater_floor.hpp"
#include "units/periodic_poll_monitor/periodic_poll_monitor.hpp"
#include "units/power_group/power_group.hpp"
#include "units/unit/unit.hpp"
#include "units/unit_lua/unit_lua.hpp"
#include "units/unit_wb/unit_wb.hpp"

namespace klv::device {

// One line per algorithm. An entry without a factory is a plain container until its algorithm
// object is built.
manager::Registry algorithms() {
  // Entries keep this order, which clients see in the type list. "monitor" is the only entry with
  // a null factory. The flag is true for exactly the six provider_ entries, and only they pass
  // attributes; getProviderList reports those attributes and null for a provider without them.
  return manager::Registry({
      {"monitor", "basic equipment (monitor)", false, nullptr},
      {"unit", "unit equipment", false, serviceUnit::create},
      {"unitWB", "unit wirenboard", false, unitWB::create},
      {"storage", "storage equipment", false, storage::create},
      {"power_group", "power group equipment", false, powerGroup::create},
      {"heater_floor", "heater floor equipment", false, heaterFloor::create},
      {"data_collector",
       "the data collector collects the parameter values and transmits them in the selected method",
       false, dataCollector::create},
      {"unit_lua", "unit lua macros", false, unitLua::create},
      {"periodic_poll_monitor", "periodic poll monitor", false, periodicPollMonitor::create},
      {"provider_mqtt_basic", "mqtt broker", true, mqttBasic::create, mqttBasic::attributes()},
      {"provider_mqtt_json", "mqtt broker json", true, mqttJson::create, mqttJson::attributes()},
      {"provider_mqtt_klv", "mqtt broker for VIVevodoz", true, mqttKlv::create,
       mqttKlv::attributes()},
      {"provider_mqtt_wb", "wirenboard mqtt broker", true, mqttWb::create, mqttWb::attributes()},
      {"provider_modbus_klv", "klv provider for modbus", true, modbusKlv::create,
       modbusKlv::attributes()},
      {"provider_modbus_tcp", "modbus tcp provider", true, modbusTCP::create,
       modbusTCP::attributes()},
  });
}

}  // namespace klv::device
