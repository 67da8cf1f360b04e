#include "script.h"

namespace fieldlink::fuzz {

Script::Script(Transport transport, Reader input) : transport_(transport), input_(input) {
  reset(input);
}

void Script::reset(Reader input) {
  input_ = input;
  for (int i = 0; i < 125; ++i) registers_[i] = static_cast<std::uint16_t>(0x5A5A ^ (i * 0x0101));
  last_reply_.clear();
}

SendFate Script::fate_of(std::uint8_t step) {
  switch (step >> 5) {
    case 5:
      return SendFate::fails;
    case 6:
      return SendFate::breaks;
    case 7:
      return SendFate::partial;
    default:
      return SendFate::arrives;
  }
}

void Script::normal_reply(std::span<const std::uint8_t> pdu) {
  Bytes& reply = reply_;
  reply.clear();
  const std::uint8_t function = pdu.empty() ? 0 : pdu[0];
  const auto exception = [function, &reply](std::uint8_t code) {
    reply.assign({static_cast<std::uint8_t>(function | 0x80), code});
  };
  if (pdu.size() < 5) return exception(3);
  const std::uint16_t address = word_at(pdu, 1);
  const std::uint16_t second = word_at(pdu, 3);
  reply.push_back(function);
  switch (function) {
    case 3:
      if (address + second > 125 || second > 125) return exception(2);
      reply.push_back(static_cast<std::uint8_t>(2 * second));
      for (int i = 0; i < second; ++i) put_word(reply, registers_[address + i]);
      return;
    case 6:
      if (address >= 125) return exception(2);
      registers_[address] = second;
      reply.assign(pdu.begin(), pdu.begin() + 5);
      return;
    case 16:
      if (address + second > 125 || pdu.size() < 6u + 2u * second) return exception(2);
      for (int i = 0; i < second; ++i) registers_[address + i] = word_at(pdu, 6 + 2 * i);
      reply.assign(pdu.begin(), pdu.begin() + 5);
      return;
    default:
      return exception(1);
  }
}

void Script::answer(std::uint8_t step, std::span<const std::uint8_t> request, Answer& a) {
  const std::uint16_t tid = transport_ == Transport::tcp ? word_at(request, 0) : 0;
  const auto pdu = pdu_of(transport_, request);
  normal_reply(pdu);
  put_adu(normal_, transport_, tid, kUnit, reply_);
  const Bytes& normal = normal_;

  // The step: how many pieces (none: silence), closing after them or not,
  // how the bytes are split into writes.
  const int pieces = ((step & 3) + 1) % 4;
  const int split = (step >> 3) & 3;
  a.close_after = (step & 4) != 0;
  Bytes& out = a.out;
  std::vector<std::size_t>& cuts = a.cuts;
  out.clear();
  cuts.clear();
  Bytes& piece = piece_;
  for (int i = 0; i < pieces; ++i) {
    piece = normal;
    switch (input_.byte() % 8) {
      case 0:  // the normal reply
        break;
      case 1: {  // an exception
        const std::uint8_t exception[2] = {
            static_cast<std::uint8_t>(pdu.empty() ? 0x80 : pdu[0] | 0x80), input_.byte()};
        put_adu(piece, transport_, tid, kUnit, exception);
        break;
      }
      case 2: {  // garbage
        piece.assign(input_.byte() % 32, 0);
        for (auto& b : piece) b = input_.byte();
        break;
      }
      case 3: {  // one byte changed, nothing mended
        const std::size_t at = input_.byte() % piece.size();
        piece[at] = input_.byte();
        break;
      }
      case 4: {  // one byte changed, the frame kept whole: the length or CRC mended
        const std::size_t at = input_.byte() % piece.size();
        piece[at] = input_.byte();
        if (!(transport_ == Transport::tcp && (at == 4 || at == 5))) fix_up(transport_, piece);
        break;
      }
      case 5:  // cut short
        piece.resize(input_.byte() % piece.size());
        break;
      case 6:  // the previous request's reply once more
        if (!last_reply_.empty()) piece = last_reply_;
        break;
      case 7: {  // another transaction (TCP), another unit (RTU)
        const std::uint8_t other = input_.byte();
        if (transport_ == Transport::tcp) {
          const auto id = static_cast<std::uint16_t>(tid + other - 128);
          piece[0] = static_cast<std::uint8_t>(id >> 8);
          piece[1] = static_cast<std::uint8_t>(id & 0xFF);
        } else {
          piece[0] = other;
          fix_up(transport_, piece);
        }
        break;
      }
    }
    out.insert(out.end(), piece.begin(), piece.end());
    cuts.push_back(out.size());
  }
  last_reply_ = normal;

  if (split == 2) {
    const std::size_t chunk = input_.byte() % 7 + 1;
    cuts.clear();
    for (std::size_t at = chunk; at < out.size(); at += chunk) cuts.push_back(at);
  } else if (split == 3) {
    cuts.assign(1, input_.byte() % (out.size() + 1));
  } else if (split == 0) {
    cuts.clear();
  }
  cuts.push_back(out.size());
}

}  // namespace fieldlink::fuzz
