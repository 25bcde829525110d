/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * loopback.cpp --
 *
 *	The "loopback" device: while selected, a wire from data out to data
 *	in. The bus reads the wire's level directly, so it has no framing.
 */
#include "spimodel.h"

namespace d2xxemu {

namespace {

class LoopbackModel : public SpiModel {
public:
    bool wire() const override { return true; }
};

} // namespace

std::unique_ptr<SpiModel> makeLoopback()
{
    return std::make_unique<LoopbackModel>();
}

} // namespace d2xxemu
