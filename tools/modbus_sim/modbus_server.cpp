/*
 * Runs a loopback Modbus TCP server on a background thread that the constructor starts. The thread
 * polls the listening socket and every client, reads whole request frames itself, and hands each
 * one to answer. answer either lets libmodbus reply from the mapping or builds a broken reply for
 * the current fault. One mutex guards the mapping, the fault settings and the read log, which the
 * thread and the caller-side accessors share. stop must finish before the mapping and context are
 * freed, and the destructor calls it in that order.
 */
#include "modbus_sim/modbus_server.hpp"

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace klv::sim {

namespace {
constexpr int kSize = 10000;
}

ModbusServer::ModbusServer(int port) {
  ctx_ = modbus_new_tcp("127.0.0.1", port);
  map_ = modbus_mapping_new(kSize, kSize, kSize, kSize);
  if (!ctx_ || !map_) throw std::runtime_error("modbus server: out of memory");
  listen_ = modbus_tcp_listen(ctx_, 64);
  if (listen_ < 0)
    throw std::runtime_error(std::string("modbus server: listen: ") + modbus_strerror(errno));
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // Reads back the port actually bound, so a requested port 0 reports the one the kernel chose.
  getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started only after listen_ and port_ are set, because loop polls listen_ straight away.
  thread_ = std::thread([this] { loop(); });
}

ModbusServer::~ModbusServer() {
  stop();
  modbus_mapping_free(map_);
  modbus_free(ctx_);
}

void ModbusServer::stop() {
  // exchange makes stop run once, so the destructor calling it after an explicit stop does not
  // join twice.
  if (stop_.exchange(true)) return;
  // Joined before any descriptor is closed, so loop never polls or reads a closed socket.
  thread_.join();
  for (int fd : clients_) close(fd);
  clients_.clear();
  if (listen_ >= 0) close(listen_);
  listen_ = -1;
}

void ModbusServer::setFault(Fault fault, int exceptionCode) {
  std::lock_guard lock(mu_);
  fault_ = fault;
  exception_ = exceptionCode;
}

std::vector<ModbusServer::Read> ModbusServer::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

void ModbusServer::clearLog() {
  std::lock_guard lock(mu_);
  reads_.clear();
}

void ModbusServer::edit(const std::function<void(modbus_mapping_t&)>& fn) {
  std::lock_guard lock(mu_);
  fn(*map_);
}

void ModbusServer::setHolding(int address, uint16_t value) {
  edit([&](modbus_mapping_t& m) { m.tab_registers[address] = value; });
}

uint16_t ModbusServer::holding(int address) {
  std::lock_guard lock(mu_);
  return map_->tab_registers[address];
}

void ModbusServer::setCoil(int address, bool on) {
  edit([&](modbus_mapping_t& m) { m.tab_bits[address] = on ? 1 : 0; });
}

bool ModbusServer::coil(int address) {
  std::lock_guard lock(mu_);
  return map_->tab_bits[address] != 0;
}

namespace {

// One whole request frame (MBAP header and PDU) from a client socket that poll() found
// readable; its length, 0 when the client closed, -1 on an error or a malformed frame. Read
// here rather than by libmodbus, whose select() cannot wait on descriptors above 1023.
int readFrame(int fd, uint8_t* frame) {
  // Waits up to one second for each chunk. It returns 0 only when the peer closes before sending
  // any byte, and -1 on a timeout, an error or a close partway through.
  auto readAll = [fd](uint8_t* into, size_t count) {
    size_t got = 0;
    while (got < count) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) return -1;
      ssize_t n = ::recv(fd, into + got, count - got, 0);
      if (n == 0) return got == 0 ? 0 : -1;
      if (n < 0) return -1;
      got += static_cast<size_t>(n);
    }
    return static_cast<int>(got);
  };
  int head = readAll(frame, 7);
  if (head <= 0) return head;
  // The MBAP length counts the unit id plus the PDU, and the unit id already came with the 7-byte
  // header. A read of 10 registers gives length 6, then 5 more bytes, 12 in all.
  size_t length = static_cast<size_t>(frame[4] << 8 | frame[5]);
  // Below 2 there is no function code, and the upper bound keeps the frame inside the caller's
  // buffer.
  if (length < 2 || 6 + length > MODBUS_TCP_MAX_ADU_LENGTH) return -1;
  if (readAll(frame + 7, length - 1) <= 0) return -1;
  return static_cast<int>(6 + length);
}

}  // namespace

void ModbusServer::loop() {
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  while (!stop_) {
    // Rebuilt on every pass because clients_ changes. The 50 ms timeout lets the loop see stop_
    // soon after it is set.
    std::vector<pollfd> fds{{listen_, POLLIN, 0}};
    for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int fd = accept(listen_, nullptr, nullptr);
      if (fd >= 0) {
        clients_.push_back(fd);
        ++connections_;
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      int n = readFrame(fd, query);
      bool keep = n > 0;
      if (n > 0) {
        ++requests_;
        Fault fault;
        {
          std::lock_guard lock(mu_);
          fault = fault_;
        }
        if (fault == Fault::disconnect) {
          keep = false;
        } else {
          // Points the libmodbus context at this client, so modbus_reply and
          // modbus_reply_exception write to it.
          modbus_set_socket(ctx_, fd);
          answer(fd, query, n);
        }
      }
      if (!keep) {
        close(fd);
        // Only clients_ shrinks here, while the loop walks fds, so the indexes stay valid.
        clients_.erase(std::find(clients_.begin(), clients_.end(), fd));
      }
    }
  }
}

void ModbusServer::answer(int fd, const uint8_t* query, int length) {
  std::lock_guard lock(mu_);
  int function = query[7];
  int address = (query[8] << 8) | query[9];
  int quantity = (query[10] << 8) | query[11];
  bool read = function >= 1 && function <= 4;
  // Only function codes 1 to 4 are logged.
  if (read) reads_.push_back({function, address, quantity});
  switch (fault_) {
    case Fault::exception:
      modbus_reply_exception(ctx_, query, static_cast<unsigned>(exception_));
      return;
    case Fault::silence:
      return;
    case Fault::shortFrame: {
      // The header announces 9 more bytes but only the function code follows, leaving the client
      // with a truncated frame.
      uint8_t head[] = {query[0], query[1], 0, 0, 0, 9, query[6], static_cast<uint8_t>(function)};
      (void)send(fd, head, sizeof head, MSG_NOSIGNAL);
      return;
    }
    case Fault::wrongTransaction:
    case Fault::wrongByteCount:
      if (read && address + quantity <= kSize) {
        bool bits = function <= 2;
        std::string data;
        if (bits) {
          const uint8_t* table = function == 1 ? map_->tab_bits : map_->tab_input_bits;
          // Bits are packed eight per byte, lowest bit first. For 10 coils this gives 2 bytes, and
          // coil 9 lands in bit 1 of byte 1.
          data.assign(static_cast<size_t>((quantity + 7) / 8), '\0');
          for (int i = 0; i < quantity; ++i)
            if (table[address + i])
              data[static_cast<size_t>(i / 8)] |= static_cast<char>(1 << (i % 8));
        } else {
          const uint16_t* table = function == 3 ? map_->tab_registers : map_->tab_input_registers;
          for (int i = 0; i < quantity; ++i) {
            data.push_back(static_cast<char>(table[address + i] >> 8));
            data.push_back(static_cast<char>(table[address + i] & 0xff));
          }
        }
        // The byte count and length follow the trimmed data, so 3 registers go out as 4 bytes with
        // a byte count of 4.
        if (fault_ == Fault::wrongByteCount && data.size() >= 2) data.resize(data.size() - 2);
        // For transaction 0xffff the sum is 0x10000, and the byte casts send it as 0x0000.
        int tid = (query[0] << 8 | query[1]) + (fault_ == Fault::wrongTransaction ? 1 : 0);
        // The length counts the unit id, function code, byte count and data.
        size_t len = 3 + data.size();
        std::string frame = {static_cast<char>(tid >> 8),
                             static_cast<char>(tid & 0xff),
                             0,
                             0,
                             static_cast<char>(len >> 8),
                             static_cast<char>(len & 0xff),
                             static_cast<char>(query[6]),
                             static_cast<char>(function),
                             static_cast<char>(data.size())};
        frame += data;
        (void)send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        return;
      }
      break;
    case Fault::none:
    case Fault::disconnect:
      break;
  }
  // No fault, disconnect, and faulty reads outside the tables all get the ordinary libmodbus
  // reply.
  modbus_reply(ctx_, query, length, map_);
}

}  // namespace klv::sim
