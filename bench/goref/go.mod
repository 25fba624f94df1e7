module fenvale/bench/goref

go 1.19
