#pragma once
namespace sondrel::logger {}
