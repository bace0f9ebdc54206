// A user program built with nothing but `pkg-config --cflags --libs tavrin`.

#include <iostream>

#include "tavrin/tavrin.h"

int main() {
    Tavrin::Bar bar;
    bar.symbol = "600000.SH";
    std::cout << Tavrin::print(bar) << "\n" << Tavrin::PriceUtil::compare(1.0, 2.0) << "\n";
    return 0;
}
