module stavikpeer

go 1.19
